// The way to a path is judged as the path is given, links included: a link
// is an entry of the folder that holds it (whoever may change that folder
// may swap the link), and the way it leads to is judged the same. Judging
// only where the path leads would pass a link that another user can swap
// for one of her own once the check is done.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/file_trust.h"
#include "tests/support/temp_dir.h"

namespace tovra::platform {
namespace {

namespace fs = std::filesystem;

// Someone else: no file of the test is theirs but the ones given to them.
constexpr uid_t kOther = 65534;

class FileTrustPosix : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give files to another user";
    // The test's own folder must be a trusted start.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(tree / "config");
    fs::create_directories(dir / "sticky");
    fs::permissions(dir / "sticky", fs::perms::all | fs::perms::sticky_bit);
    fs::create_directories(dir / "hers");
    ASSERT_EQ(::chown((dir / "hers").c_str(), kOther, kOther), 0);
    fs::create_directories(dir / "mine");
  }

  // A link at `at` to `target`, owned by `owner`.
  static void link(const fs::path& at, const fs::path& target, uid_t owner) {
    fs::create_symlink(target, at);
    ASSERT_EQ(::lchown(at.c_str(), owner, owner), 0);
  }

  test::TempDir dir;
  const fs::path tree = dir / "tree";
};

TEST_F(FileTrustPosix, AWayThroughALinkAnotherUserCanSwapIsNotTrusted) {
  link(dir / "sticky" / "theirs", tree, kOther);
  link(dir / "sticky" / "ours", tree, 0);
  link(dir / "hers" / "link", tree, 0);
  // Root's link in root's folder, leading through a link in her folder.
  link(dir / "hers" / "inner", tree, kOther);
  link(dir / "mine" / "hop", "../hers/inner", 0);
  link(dir / "mine" / "up", "../mine/./../tree/", 0);
  link(dir / "mine" / "loop", "loop", 0);
  const fs::path real = tree / "config";

  const struct Case {
    const char* name;
    fs::path given;
    std::optional<fs::path> want;
  } cases[] = {
      {"root's folders all the way", real, real},
      {"her link in a sticky folder, to root's tree", dir / "sticky" / "theirs" / "config", std::nullopt},
      {"root's link in a sticky folder", dir / "sticky" / "ours" / "config", real},
      {"a link in a folder of hers, to root's tree", dir / "hers" / "link" / "config", std::nullopt},
      {"root's link that leads through a folder of hers", dir / "mine" / "hop" / "config", std::nullopt},
      {"root's relative link, with . and ..", dir / "mine" / "up" / "config", real},
      {"a .. in the path as given", dir / "mine" / ".." / "tree" / "config", real},
      {"a link that leads to itself", dir / "mine" / "loop" / "config", std::nullopt},
      {"a missing element", dir / "mine" / "none" / "config", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<fs::path> got = trusted_real_path(c.given);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(path_trusted(c.given), c.want.has_value());
    // The cores' folder: the folder itself is never a link, and the path
    // handed on is the real one.
    EXPECT_EQ(trusted_elevated_files_folder(c.given), c.want);
  }
  // The last element a link: never a folder of the cores' files, though
  // where it leads is trusted.
  EXPECT_TRUE(path_trusted(dir / "sticky" / "ours"));
  EXPECT_FALSE(trusted_elevated_files_folder(dir / "sticky" / "ours"));
}

}  // namespace
}  // namespace tovra::platform
