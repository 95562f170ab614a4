// A core program is not taken from a place another user can write.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>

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
  // Only those places hold it: not installed, as far as the search goes.
  fs::permissions(roots.core_dir, perms::others_write, fs::perm_options::add);
  EXPECT_FALSE(CoreLocator(program).installed(roots));
  fs::permissions(roots.core_dir, perms::others_write, fs::perm_options::remove);
  fs::permissions(*roots.resource_dir / program.file_name, perms::group_write, fs::perm_options::remove);
  EXPECT_EQ(CoreLocator(program).locate(roots), *roots.resource_dir / program.file_name);
}

// The opened file is judged, wherever a link led: its owner and mode, and
// those of every folder on the way to where it really is.
TEST(CoreProgramsPosix, TheOpenedFileAndTheWholeWayToItMustBeTrusted) {
  const std::string good = "the pinned release";
  const CoreProgram program{"sing-box.bin", "sing-box", text::hex_lower(platform::sha256(good))};
  test::TempDir dir;
  using fs::perms;
  const fs::path trusted = dir / "trusted";
  const fs::path open_folder = dir / "open";
  test::write_all(trusted / "real.bin", good);
  test::write_all(open_folder / "real.bin", good);
  fs::permissions(open_folder, perms::others_write | perms::others_exec, fs::perm_options::add);
  // A folder made under umask 002: the group may write.
  const mode_t old_mask = ::umask(002);
  fs::create_directories(dir / "umask002");
  ::umask(old_mask);
  test::write_all(dir / "umask002" / "real.bin", good);
  fs::create_directories(dir / "links");
  fs::create_symlink(open_folder / "real.bin", dir / "links" / "to-open.bin");
  fs::create_symlink(trusted / "real.bin", dir / "links" / "to-trusted.bin");
  test::write_all(dir / "foreign" / "real.bin", good);
  // Every folder on the way counts: whoever may write one can rename the
  // folders below it and put others in their place.
  test::write_all(dir / "open-above" / "inner" / "real.bin", good);
  fs::permissions(dir / "open-above", perms::all);
  // A sticky folder that everyone may write (the system's temporary folder)
  // keeps others from renaming the entries they do not own.
  test::write_all(dir / "sticky" / "ours" / "real.bin", good);
  test::write_all(dir / "sticky" / "theirs" / "real.bin", good);
  fs::permissions(dir / "sticky", perms::all | perms::sticky_bit);

  struct Case {
    const char* name;
    fs::path path;
    bool accepted;
  } cases[] = {
      {"a trusted file", trusted / "real.bin", true},
      {"a link to a trusted file", dir / "links" / "to-trusted.bin", true},
      {"a link into a folder others can write", dir / "links" / "to-open.bin", false},
      {"a folder others can write", open_folder / "real.bin", false},
      {"a folder made under umask 002", dir / "umask002" / "real.bin", false},
      {"a file another user owns", dir / "foreign" / "real.bin", false},
      {"below a folder others can write", dir / "open-above" / "inner" / "real.bin", false},
      {"below our own entry of a sticky folder", dir / "sticky" / "ours" / "real.bin", true},
      {"below another user's entry of a sticky folder", dir / "sticky" / "theirs" / "real.bin", false},
  };
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((dir / "foreign" / "real.bin").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((dir / "sticky" / "theirs").c_str(), 65534, 65534), 0);
  }
  for (const Case& c : cases) {
    const std::string_view name = c.name;
    if ((name == "a file another user owns" || name == "below another user's entry of a sticky folder") && !root) {
      continue;
    }
    SCOPED_TRACE(c.name);
    auto verified = verify_core_release(program, c.path);
    EXPECT_EQ(verified.has_value(), c.accepted);
    if (!c.accepted && !verified) {
      EXPECT_EQ(verified.error().message, "sing-box core is in a place other users can change: " + c.path.string());
    }
  }
}

}  // namespace
}  // namespace tovra::runtime
