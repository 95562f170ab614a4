// Reading inside the asset scope with one open: links at the last element,
// link or foreign-owned scope folders, and a link swapped between an inside
// and an outside file while requests are served.

#include "platform/scoped_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tovra::platform {
namespace {

namespace fs = std::filesystem;
using Status = ScopedFile::Status;

// Each test starts from a new tree: the scope at data/provider-backgrounds with two files that may
// be served, and a separate branch, elsewhere, whose file must not be.
class ScopedFileTest : public testing::Test {
 protected:
  ScopedFileTest() {
    fs::create_directories(scope / "sub");
    fs::create_directories(outside);
    test::write_all(scope / "bg.png", "inside");
    test::write_all(scope / "sub" / "deep.png", "deep");
    test::write_all(outside / "secret.txt", "secret");
  }
  // Has to stay the first member: scope and outside are built from it in declaration order, before
  // the constructor body creates the folders.
  test::TempDir dir;
  fs::path scope = dir / "data" / "provider-backgrounds";
  fs::path outside = dir / "elsewhere";
};

TEST_F(ScopedFileTest, ServesOnlyRegularFilesReachedWithoutALinkAtTheEnd) {
  fs::create_symlink(outside / "secret.txt", scope / "to-secret.png");
  fs::create_symlink(scope / "bg.png", scope / "to-inside.png");
  // In the case that uses this link the last element, secret.txt, is a regular file, so a check of
  // the last element alone would let it through.
  fs::create_directory_symlink(outside, scope / "linked-folder");
  // Opening a pipe for reading normally blocks until a writer appears, and none does here, so a
  // plain blocking open would hang the test.
  ASSERT_EQ(::mkfifo((scope / "pipe.png").c_str(), 0600), 0);
  struct Case {
    const char* name;
    fs::path file;
    Status status;
    std::string bytes;
  } cases[] = {
      {"a file of the scope", scope / "bg.png", Status::read, "inside"},
      {"at any depth", scope / "sub" / "deep.png", Status::read, "deep"},
      {"a link out at the last element", scope / "to-secret.png", Status::outside, ""},
      {"a link at the last element, even inside", scope / "to-inside.png", Status::outside, ""},
      {"a folder link leading out", scope / "linked-folder" / "secret.txt", Status::outside, ""},
      {"dot-dot out of the scope", scope / ".." / ".." / "elsewhere" / "secret.txt", Status::outside, ""},
      {"a folder", scope / "sub", Status::outside, ""},
      {"a pipe", scope / "pipe.png", Status::outside, ""},
      {"a missing file", scope / "missing.png", Status::outside, ""},
      {"a relative path", fs::path("bg.png"), Status::outside, ""},
      {"the scope folder's neighbour", dir / "data" / "provider-backgrounds-x", Status::outside, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedFile got = read_file_in_scope({scope}, c.file);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.bytes, c.bytes);
  }
}

TEST_F(ScopedFileTest, AScopeFolderThatIsALinkOrAnotherUsersServesNothing) {
  const fs::path root_link = dir / "root-link";
  // If the link were resolved, its target / would put every absolute path inside the scope.
  fs::create_directory_symlink("/", root_link);
  EXPECT_EQ(read_file_in_scope({root_link}, root_link / "etc" / "hostname").status, Status::outside);
  EXPECT_EQ(read_file_in_scope({root_link}, fs::path("/etc/hostname")).status, Status::outside);

  const fs::path scope_link = dir / "scope-link";
  fs::create_directory_symlink(scope, scope_link);
  // The file is named by its real path, so the scope folder being a link is the only ground for
  // refusal.
  EXPECT_EQ(read_file_in_scope({scope_link}, scope / "bg.png").status, Status::outside);

  // A folder someone else made first (in a shared temporary folder, say).
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  ASSERT_EQ(::chown(scope.c_str(), 65534, 65534), 0);
  EXPECT_EQ(read_file_in_scope({scope}, scope / "bg.png").status, Status::outside);
  ASSERT_EQ(::chown(scope.c_str(), ::geteuid(), ::getegid()), 0);
  // With the owner restored the same request succeeds, which shows that ownership alone caused the
  // refusal above.
  EXPECT_EQ(read_file_in_scope({scope}, scope / "bg.png").status, Status::read);
}

// A link swapped back and forth between an inside and an outside file: the
// outside file's bytes are never served, however the swap and the request
// interleave.
TEST_F(ScopedFileTest, ASwappedLinkNeverServesTheOutsideFile) {
  const fs::path name = scope / "swap.png";
  test::write_all(name, "inside");
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    const fs::path staged_file = scope / "staged-file";
    const fs::path staged_link = scope / "staged-link";
    // Even rounds put the link in place, odd rounds the plain file. Each is staged under another
    // name and renamed over the target, which POSIX does atomically, so a request finds one or the
    // other and never a gap.
    for (int i = 0; !done.load(); ++i) {
      if (i % 2 == 0) {
        // The error_code overloads keep a failed step from throwing, since an exception leaving
        // the thread would end the program.
        std::error_code ec;
        fs::remove(staged_link, ec);
        fs::create_symlink(outside / "secret.txt", staged_link, ec);
        fs::rename(staged_link, name, ec);
      } else {
        // Writing straight to the swapped name could follow the link and overwrite the outside
        // file.
        test::write_all(staged_file, "inside");
        std::error_code ec;
        fs::rename(staged_file, name, ec);
      }
    }
  });
  int served = 0;
  for (int i = 0; i < 20000; ++i) {
    const ScopedFile got = read_file_in_scope({scope}, name);
    ASSERT_NE(got.bytes, "secret") << "request " << i;
    served += got.status == Status::read;
  }
  // Must come before the join, because the swapper loops until it sees the flag.
  done = true;
  swapper.join();
  // Without this, refusing all 20000 requests would also pass the check in the loop.
  EXPECT_GT(served, 0) << "the inside file was served at least sometimes";
}

}  // namespace
}  // namespace tovra::platform
