// Where the Linux program keeps its data: the base directory rules, and the
// temporary folder in safe UI QA mode.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/startup_sequence.h"

namespace tovra::app {
namespace {

namespace fs = std::filesystem;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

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
    ScopedEnv data_home("XDG_DATA_HOME", c.data_home);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(app_data_dir(false).string(), c.want);
  }
}

TEST(AppDataDir, SafeUiQaModeUsesTheTemporaryFolder) {
  ScopedEnv tmp("TMPDIR", "/var/tmp");
  EXPECT_EQ(app_data_dir(true).string(), "/var/tmp/TovraDesktopSafeUiQa");
}

}  // namespace
}  // namespace tovra::app
