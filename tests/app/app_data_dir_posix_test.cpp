// Where the Linux program keeps its data: the base directory rules, and the
// temporary folder in safe UI QA mode.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "desktop/app/app_host.h"
#include "desktop/app/startup_sequence.h"
#include "platform/file_trust.h"
#include "tests/support/protect_env.h"
#include "tests/support/temp_dir.h"

namespace tovra::app {
namespace {

namespace fs = std::filesystem;

TEST(AppDataDir, FollowsTheBaseDirectoryRules) {
  struct Case {
    const char* data_home;
    const char* home;
    std::string want;
  };
  const std::string cwd = fs::current_path().string();
  const std::vector<Case> cases{
      {"/x/data", "/home/u", "/x/data/TovraDesktopData"},
      {nullptr, "/home/u", "/home/u/.local/share/TovraDesktopData"},
      {"relative", "/home/u", "/home/u/.local/share/TovraDesktopData"},
      {"", nullptr, cwd + "/TovraDesktopData"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    test::ScopedEnvVar data_home("XDG_DATA_HOME", c.data_home);
    test::ScopedEnvVar home("HOME", c.home);
    EXPECT_EQ(app_data_dir(false).string(), c.want);
  }
}

TEST(AppDataDir, SafeUiQaModeUsesTheTemporaryFolder) {
  test::ScopedEnvVar tmp("TMPDIR", "/var/tmp");
  EXPECT_EQ(app_data_dir(true).string(), "/var/tmp/TovraDesktopSafeUiQa");
}

// The folders are the user's alone under any umask, and one an earlier run
// left writable for the group is closed again: a core in a folder others
// can write to is refused, so a loose umask would have broken every connect.
TEST(AppDataDir, FoldersAreOwnerOnlyWhateverTheUmask) {
  test::TempDir dir;
  const state::AppPaths paths = state::AppPaths::under(dir.path() / "TovraDesktopData");
  fs::create_directories(paths.core_dir);
  fs::permissions(paths.core_dir, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                                      fs::perms::others_exec);
  const mode_t old = ::umask(002);
  const Status made = AppHost::create_data_folders(paths);
  ::umask(old);
  ASSERT_TRUE(made) << made.error().message;
  for (const fs::path& folder : {paths.base_dir, paths.core_dir, paths.logs_dir, paths.config_dir}) {
    SCOPED_TRACE(folder.string());
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_TRUE(platform::writable_only_by_owner(paths.core_dir));
}

TEST(AppDataDir, AFileWhereAFolderBelongsFailsTheStart) {
  test::TempDir dir;
  const state::AppPaths paths = state::AppPaths::under(dir.path() / "TovraDesktopData");
  fs::create_directories(paths.base_dir);
  { std::ofstream(paths.logs_dir) << "x"; }
  const Status made = AppHost::create_data_folders(paths);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message.rfind("failed to init app data: ", 0), 0u) << made.error().message;
}

}  // namespace
}  // namespace tovra::app
