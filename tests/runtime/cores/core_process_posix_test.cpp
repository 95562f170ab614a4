// The POSIX side of the cores' processes: a grandchild that keeps the pipes
// open dies with its core, and the logs are the owner's alone.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "desktop/runtime/cores/core_process.h"
#include "platform/executable_file.h"
#include "tests/support/fakecore/fakecore_path.h"
#include "tests/support/temp_dir.h"

namespace tovra::runtime {
namespace {

using namespace std::chrono_literals;

// Gone, or a zombie waiting for its reaper: it runs no more.
bool runs(std::int64_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(CoreProcessPosix, StopEndsAGrandchildThatHoldsThePipesAndTheLogsAreOwnerOnly) {
  test::TempDir dir;
  const auto logs = dir / "logs";
  CoreRegistry registry;
  auto file = platform::ExecutableFile::open(test::fakecore_path());
  ASSERT_TRUE(file);
  CoreLaunch launch{"fake", {"grandchild", "hang"}, std::nullopt, logs, "fake-out.log", "fake-err.log"};
  auto core = start_core_process(launch, *file, &registry);
  ASSERT_TRUE(core) << core.error().message;

  std::string out;
  for (int i = 0; i < 300 && out.find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    out = test::read_all(logs / "fake-out.log");
  }
  ASSERT_TRUE(out.starts_with("grandchild ")) << out;
  const std::int64_t grandchild = std::stoll(out.substr(11));
  ASSERT_TRUE(runs(grandchild));
  EXPECT_FALSE(core->wait_output_drained(100ms)) << "the grandchild still holds the pipes";

  struct stat st {};
  ASSERT_EQ(::stat((logs / "fake-out.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  stop_core_process(std::move(*core));
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = !runs(grandchild);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the grandchild outlived its core";
  EXPECT_TRUE(registry.entries().empty());
}

}  // namespace
}  // namespace tovra::runtime
