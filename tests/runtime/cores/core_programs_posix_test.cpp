// A core program is not taken from a place another user can write.

#include <gtest/gtest.h>

#include <filesystem>

#include "common/text/text.h"
#include "desktop/runtime/cores/core_programs.h"
#include "platform/platform.h"
#include "tests/support/temp_dir.h"

namespace tovra::runtime {
namespace {

namespace fs = std::filesystem;

TEST(CoreProgramsPosix, PassesOverFilesAndFoldersOthersCanWrite) {
  const std::string good = "the pinned release";
  CoreProgram program{"sing-box.bin", "sing-box", text::hex_lower(platform::sha256(good))};
  test::TempDir dir;
  CoreSearchRoots roots{dir / "resource", dir / "data" / "core", std::nullopt};
  test::write_all(*roots.resource_dir / "core" / program.file_name, good);
  test::write_all(*roots.resource_dir / program.file_name, good);
  test::write_all(roots.core_dir / program.file_name, good);
  using fs::perms;
  fs::permissions(*roots.resource_dir / "core", perms::others_write, fs::perm_options::add);
  fs::permissions(*roots.resource_dir / program.file_name, perms::group_write, fs::perm_options::add);

  EXPECT_EQ(CoreLocator(program).locate(roots), roots.core_dir / program.file_name);
  fs::permissions(*roots.resource_dir / program.file_name, perms::group_write, fs::perm_options::remove);
  EXPECT_EQ(CoreLocator(program).locate(roots), *roots.resource_dir / program.file_name);
}

}  // namespace
}  // namespace tovra::runtime
