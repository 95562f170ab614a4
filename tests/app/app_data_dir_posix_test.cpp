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

TEST(AppDataDir, SafeUiQaModeUsesTheTemporaryFolder) {
  test::ScopedEnvVar tmp("TMPDIR", "/var/tmp");
  EXPECT_EQ(app_data_dir(true).string(), "/var/tmp/TovraDesktopSafeUiQa");
}

}  // namespace
}  // namespace tovra::app
