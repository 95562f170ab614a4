#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/runtime/cores/awg_helper_runs.h"
#include "tests/support/temp_dir.h"

namespace tovra::runtime {
namespace {

namespace fs = std::filesystem;

// The file holds the tunnel's private key: its owner's alone, whatever was
// there before.
TEST(AwgHelperRunsPosix, TheConfigurationIsTheOwnersAlone) {
  test::TempDir dir;
  const fs::path target = dir / "TovraAWG.conf";
  test::write_all(target, "old");
  fs::permissions(target, fs::perms::all);
  ASSERT_TRUE(write_awg_config_file(target, "[Interface]\n"));
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace tovra::runtime
