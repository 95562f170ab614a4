// The POSIX side of a folder held open for writing: links are refused.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "platform/open_folder.h"
#include "tests/support/temp_dir.h"

namespace tovra::platform {
namespace {

namespace fs = std::filesystem;

// A link, at the folder's own place or at any name inside it, is never
// written through: the folder refuses to open, a new file refuses the name,
// and a rename replaces the link itself.
TEST(OpenFolderPosix, LinksAreNeverFollowed) {
  test::TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "in");
  fs::create_directories(root / "elsewhere");
  fs::create_directory_symlink(root / "elsewhere", root / "link-folder");
  EXPECT_FALSE(OpenFolder::open(root / "link-folder"));

  Result<OpenFolder> folder = OpenFolder::open(root / "in");
  ASSERT_TRUE(folder);
  fs::create_symlink(root / "elsewhere" / "victim", root / "in" / "planted");
  const Status created = folder->create_file("planted", "secret", FileAccess::OwnerOnly);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message, os_error_text(EEXIST));
  EXPECT_FALSE(fs::exists(root / "elsewhere" / "victim"));

  ASSERT_TRUE(folder->create_file("new", "secret", FileAccess::OwnerOnly));
  EXPECT_EQ(fs::status(root / "in" / "new").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(folder->rename("new", "planted"));
  EXPECT_FALSE(fs::is_symlink(root / "in" / "planted"));
  EXPECT_EQ(test::read_all(root / "in" / "planted"), "secret");
  EXPECT_FALSE(fs::exists(root / "elsewhere" / "victim"));
}

}  // namespace
}  // namespace tovra::platform
