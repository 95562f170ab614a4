// The Windows program started without the WebView2 runtime beside it (as
// under Wine, where the runtime cannot run): it opens no window, exits
// non-zero, says why, and the crash log gets the reason.

#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "tests/platform/test_os.h"
#include "tests/support/temp_dir.h"

namespace tovra {
namespace {

namespace fs = std::filesystem;

TEST(DesktopProgramWindows, WithoutTheWebView2RuntimeItStopsAndLogsWhy) {
  const fs::path program = platform::current_executable_path().value_or("").parent_path() / TOVRA_DESKTOP_FROM_TESTS;
  ASSERT_TRUE(fs::exists(program)) << program;
  ASSERT_FALSE(fs::exists(program.parent_path() / "webview2-runtime"));
  test::TempDir data;
  const std::u8string u8 = data.path().u8string();
  const int code = test::run_and_wait(program, {}, {"APPDATA=" + std::string(u8.begin(), u8.end())});
  EXPECT_NE(code, 0);
  EXPECT_NE(code, -1);

  std::string crash_log;
  for (const auto& entry : fs::recursive_directory_iterator(data.path())) {
    if (entry.path().filename() == "startup-crash.log") crash_log = test::read_all(entry.path());
  }
  EXPECT_NE(crash_log.find("window shell run error: the WebView2 runtime is missing: no folder "), std::string::npos)
      << crash_log;
  EXPECT_NE(crash_log.find("webview2-runtime"), std::string::npos);
}

}  // namespace
}  // namespace tovra
