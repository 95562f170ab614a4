// The POSIX side of a folder held open for writing: links are refused, and
// a folder flush after a rename fails the write only where the file system
// could have flushed it.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "platform/open_folder.h"
#include "platform/platform.h"
#include "platform/posix/folder_flush.h"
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

// The folder flush of a file system that cannot sync a folder (EINVAL) or
// of a disk that fails (EIO), in place of fsync.
int flush_error = 0;
int flush_calls = 0;
int failing_flush(int) {
  ++flush_calls;
  errno = flush_error;
  return -1;
}

// Both writers that rename: the rename is on disk when the flush answers,
// so a folder that cannot be synced is a write done; a flush that failed
// is still reported.
TEST(OpenFolderPosix, AFolderThatCannotBeSyncedStillTakesTheRename) {
  struct Writer {
    const char* name;
    std::function<Status(const fs::path& folder)> move_new_over_target;
  };
  const Writer writers[] = {
      {"OpenFolder::rename",
       [](const fs::path& folder) -> Status {
         Result<OpenFolder> open = OpenFolder::open(folder);
         if (!open) return fail(open.error());
         return open->rename("new", "target");
       }},
      {"replace_file_durable",
       [](const fs::path& folder) { return replace_file_durable(folder / "new", folder / "target"); }},
  };
  for (const Writer& writer : writers) {
    for (const int error : {EINVAL, EIO}) {
      SCOPED_TRACE(std::string(writer.name) + ", " + os_error_text(error));
      test::TempDir dir;
      test::write_all(dir / "new", "new");
      test::write_all(dir / "target", "old");
      flush_error = error;
      flush_calls = 0;
      Status moved;
      {
        const ScopedFolderSync flush(failing_flush);
        moved = writer.move_new_over_target(dir.path());
      }
      EXPECT_EQ(flush_calls, 1);
      if (error == EINVAL) {
        EXPECT_TRUE(moved) << moved.error().message;
      } else {
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error().message, os_error_text(EIO));
      }
      EXPECT_EQ(test::read_all(dir / "target"), "new");
      EXPECT_FALSE(fs::exists(dir / "new"));
    }
  }
}

// A move left for a later one to flush makes no flush of its own.
TEST(OpenFolderPosix, AMoveWithoutFlushLeavesTheFolderAlone) {
  test::TempDir dir;
  test::write_all(dir / "new", "new");
  test::write_all(dir / "target", "old");
  flush_error = EIO;
  flush_calls = 0;
  Result<OpenFolder> folder = OpenFolder::open(dir.path());
  ASSERT_TRUE(folder);
  const ScopedFolderSync flush(failing_flush);
  ASSERT_TRUE(folder->rename("new", "target", /*flush=*/false));
  ASSERT_TRUE(folder->link("target", "second"));
  EXPECT_EQ(flush_calls, 0);
  EXPECT_EQ(test::read_all(dir / "target"), "new");
  EXPECT_FALSE(folder->rename("second", "target"));
  EXPECT_EQ(flush_calls, 1);
}

}  // namespace
}  // namespace tovra::platform
