#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

const std::string kConfig = "[Interface]\nPrivateKey = AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=\n";

// Links planted in the config folder, at any name the write uses or at the
// folder itself, never take the configuration (it holds the private key)
// anywhere else: a link at the target's name is replaced, not followed.
TEST(AwgHelperRunsPosix, NoConfigurationIsWrittenThroughAPlantedLink) {
  struct Case {
    const char* name;
    const char* link;  // in the config folder, to the victim
    bool written;
  } cases[] = {
      {"at the running tunnel's pending name", "TovraAWG.pending", true},
      {"at the check's pending name", "TovraAWGCheck.pending", true},
      {"at the target's own name", "TovraAWG.conf", true},
      {"the config folder itself", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    const fs::path victim = outside / "victim";
    const fs::path config = dir / "data" / "config";
    if (c.link != nullptr) {
      fs::create_directories(config);
      fs::create_symlink(victim, config / c.link);
    } else {
      fs::create_directories(config.parent_path());
      fs::create_directory_symlink(outside, config);
    }
    for (const char* file : {"TovraAWG.conf", "TovraAWGCheck.conf"}) {
      const Status written = write_awg_config_file(config / file, kConfig);
      EXPECT_EQ(written.has_value(), c.written) << (written ? "" : written.error().message);
    }
    EXPECT_FALSE(fs::exists(victim)) << "written through the link";
    EXPECT_TRUE(fs::is_empty(outside)) << "a file landed in the link's target";
    if (c.written) {
      EXPECT_EQ(test::read_all(config / "TovraAWG.conf"), kConfig);
      EXPECT_FALSE(fs::is_symlink(config / "TovraAWG.conf"));
    }
  }
}

}  // namespace
}  // namespace tovra::runtime
