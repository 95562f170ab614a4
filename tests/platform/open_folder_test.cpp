// Files written into a folder held open (platform/open_folder.h): nothing at
// a name is ever opened, nothing leaves the folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/open_folder.h"
#include "tests/support/temp_dir.h"

namespace tovra::platform {
namespace {

namespace fs = std::filesystem;
using test::read_all;
using test::write_all;

TEST(OpenFolder, NewFilesOnlyAndRenamesInsideIt) {
  test::TempDir dir;
  fs::create_directories(dir / "in");
  Result<OpenFolder> folder = OpenFolder::open(dir / "in");
  ASSERT_TRUE(folder) << folder.error().message;

  ASSERT_TRUE(folder->create_file("a.pending", "new", FileAccess::OwnerOnly));
  EXPECT_EQ(read_all(dir / "in" / "a.pending"), "new");
  // Whatever is at a name already is never opened, let alone truncated.
  EXPECT_FALSE(folder->create_file("a.pending", "again", FileAccess::OwnerOnly));
  EXPECT_EQ(read_all(dir / "in" / "a.pending"), "new");

  write_all(dir / "in" / "target", "old");
  ASSERT_TRUE(folder->rename("a.pending", "target"));
  EXPECT_EQ(read_all(dir / "in" / "target"), "new");
  EXPECT_FALSE(fs::exists(dir / "in" / "a.pending"));
  EXPECT_FALSE(folder->rename("a.pending", "target")) << "the source is gone";

  // A name is one element of this folder.
  for (const char* name : {"../escaped", "sub/x", "", ".", ".."}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(folder->create_file(name, "x", FileAccess::Shared));
  }
  EXPECT_FALSE(fs::exists(dir / "escaped"));

  folder->remove("target");
  folder->remove("never-there");
  EXPECT_FALSE(fs::exists(dir / "in" / "target"));

  write_all(dir / "a-file", "x");
  EXPECT_FALSE(OpenFolder::open(dir / "a-file"));
  EXPECT_FALSE(OpenFolder::open(dir / "missing"));
}

// A second name is the same file: a move over the first name leaves the
// second with the bytes it had.
TEST(OpenFolder, ASecondNameKeepsTheBytesThatAMoveReplaces) {
  test::TempDir dir;
  fs::create_directories(dir / "in");
  Result<OpenFolder> folder = OpenFolder::open(dir / "in");
  ASSERT_TRUE(folder) << folder.error().message;
  write_all(dir / "in" / "target", "old");

  ASSERT_TRUE(folder->link("target", "second"));
  EXPECT_FALSE(folder->link("target", "second")) << "the name is taken";
  EXPECT_FALSE(folder->link("missing", "third"));
  EXPECT_FALSE(folder->link("target", "../escaped"));
  EXPECT_FALSE(fs::exists(dir / "escaped"));

  ASSERT_TRUE(folder->create_file("new.pending", "new", FileAccess::OwnerOnly));
  ASSERT_TRUE(folder->rename("new.pending", "target"));
  EXPECT_EQ(read_all(dir / "in" / "target"), "new");
  EXPECT_EQ(read_all(dir / "in" / "second"), "old");
}

}  // namespace
}  // namespace tovra::platform
