// tovra-harness DATA_DIR, run as a program: it starts as the desktop program
// does (the start-up line, stale generated configurations removed, the
// single-instance lock, here one per data folder) and then serves its input.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "desktop/app/messages.h"
#include "tests/support/temp_dir.h"

namespace tovra::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string shell_word(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class HarnessStartupTest : public ::testing::Test {
 protected:
  test::TempDir dir;

  // The harness on `data`, in a network namespace of its own, with the
  // user's folders (lock, autostart entry, desktop settings) under the test's.
  std::string command(const fs::path& data) const {
    return "env XDG_CONFIG_HOME=" + shell_word((dir / "config").string()) +
           " XDG_RUNTIME_DIR=" + shell_word((dir / "run").string()) + " GSETTINGS_BACKEND=keyfile unshare -n -- " +
           shell_word(TOVRA_HARNESS_PATH) + " " + shell_word(data.string());
  }
  static std::string log_of(const fs::path& data) { return test::read_all(data / "logs" / "tovra.log"); }

  void SetUp() override {
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);
    if (std::system("unshare -n true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no network namespace can be made";
  }
};

TEST_F(HarnessStartupTest, StartsAsTheProgramAndRemovesStaleConfigurations) {
  const fs::path data = dir / "data";
  fs::create_directories(data / "config");
  test::write_all(data / "config" / "tovra-sing-box.json", "left by an earlier run");
  test::write_all(data / "config" / "sing-box-cache.db", "kept");

  const int status = std::system((command(data) + " </dev/null >/dev/null 2>&1").c_str());
  ASSERT_EQ(status, 0);
  EXPECT_FALSE(fs::exists(data / "config" / "tovra-sing-box.json"));
  EXPECT_TRUE(fs::exists(data / "config" / "sing-box-cache.db"));
  const std::string log = log_of(data);
  // As the program logs its start (admin= tells whether the test runs elevated).
  EXPECT_NE(log.find("Tovra Desktop starting admin="), std::string::npos) << log;
  EXPECT_NE(log.find(std::string(msg::kSetupStarted)), std::string::npos) << log;
}

TEST_F(HarnessStartupTest, ASecondHarnessOnTheSameFolderEndsAndOneOnAnotherRuns) {
  const fs::path data = dir / "data";
  // The first keeps running while its input stays open.
  FILE* first = ::popen((command(data) + " >/dev/null 2>&1").c_str(), "w");
  ASSERT_NE(first, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (log_of(data).find(std::string(msg::kSetupStarted)) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(log_of(data).find(std::string(msg::kSetupStarted)), std::string::npos) << "the first harness did not start";

  EXPECT_EQ(std::system((command(data) + " </dev/null >/dev/null 2>&1").c_str()), 0);
  EXPECT_NE(log_of(data).find(std::string(msg::kAnotherInstance)), std::string::npos) << log_of(data);

  const fs::path other = dir / "other";
  EXPECT_EQ(std::system((command(other) + " </dev/null >/dev/null 2>&1").c_str()), 0);
  EXPECT_EQ(log_of(other).find(std::string(msg::kAnotherInstance)), std::string::npos) << log_of(other);
  EXPECT_NE(log_of(other).find(std::string(msg::kSetupStarted)), std::string::npos) << log_of(other);

  EXPECT_EQ(::pclose(first), 0);
}

}  // namespace
}  // namespace tovra::app
