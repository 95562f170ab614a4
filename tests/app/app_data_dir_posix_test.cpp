// Where the Linux program keeps its data: the base directory rules, and the
// temporary folder in safe UI QA mode.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/startup_sequence.h"
#include "tests/support/protect_env.h"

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

// Never the shared temporary folder, where another user could make the
// folder (or a link) first: the session's runtime folder, else the data root.
TEST(AppDataDir, SafeUiQaModeUsesAFolderOfTheUsersOwn) {
  test::ScopedEnvVar tmp("TMPDIR", "/var/tmp");
  struct Case {
    const char* runtime;
    const char* data_home;
    const char* want;
  } cases[] = {
      {"/run/user/1000", "/home/u/.data", "/run/user/1000/TovraDesktopSafeUiQa"},
      {nullptr, "/home/u/.data", "/home/u/.data/TovraDesktopSafeUiQa"},
      {"relative", "/home/u/.data", "/home/u/.data/TovraDesktopSafeUiQa"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    test::ScopedEnvVar runtime("XDG_RUNTIME_DIR", c.runtime);
    test::ScopedEnvVar data_home("XDG_DATA_HOME", c.data_home);
    EXPECT_EQ(app_data_dir(true).string(), c.want);
  }
}

}  // namespace
}  // namespace tovra::app
