// The POSIX side of the cores' processes: a grandchild that keeps the pipes
// open dies with its core, the logs are the owner's alone, and a verified
// core runs the very bytes that were hashed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "common/text/text.h"
#include "desktop/runtime/cores/core_process.h"
#include "desktop/runtime/cores/core_programs.h"
#include "desktop/runtime/cores/stale_cores.h"
#include "platform/platform.h"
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

TEST(CoreProcessPosix, AVerifiedCoreRewrittenInPlaceStillRunsTheBytesThatWereHashed) {
  test::TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
  const auto core = dir / "sing-box";
  std::filesystem::copy_file(test::fakecore_path(), core);
  const CoreProgram program{"sing-box", "sing-box",
                            text::hex_lower(platform::sha256(test::read_all(test::fakecore_path())))};
  auto verified = verify_core_release(program, core);
  ASSERT_TRUE(verified) << verified.error().message;
  ASSERT_TRUE(verified->is_sealed_copy());
  const int fd = static_cast<int>(verified->native());
  EXPECT_EQ(::fcntl(fd, F_GET_SEALS), F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);

  // Its owner writes other bytes into the very file (no rename), after the
  // check and before the start.
  {
    const std::string other = test::read_all("/bin/true");
    std::ofstream rewrite(core, std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(rewrite);
    rewrite.write(other.data(), static_cast<std::streamsize>(other.size()));
  }

  const auto logs = dir / "logs";
  CoreRegistry registry;
  CoreLaunch launch{"sing-box", {"echo-args", "hashed bytes ran"}, std::nullopt, logs, "out.log", "err.log"};
  auto started = start_core_process(launch, *verified, &registry);
  ASSERT_TRUE(started) << started.error().message;
  auto status = started->child().wait_for(5s);
  ASSERT_TRUE(status && *status);
  ASSERT_TRUE(started->wait_output_drained(2s));
  EXPECT_EQ(test::read_all(logs / "out.log"), "hashed bytes ran\n");
}

TEST(CoreProcessPosix, TheRegistryKnowsACoreRunFromItsSealedCopy) {
  test::TempDir dir;
  auto file = platform::ExecutableFile::open(test::fakecore_path());
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->read_all_into_copy("tovra-sing-box", [](std::span<const char>) {}));
  CoreRegistry registry;
  CoreLaunch launch{"sing-box", {"hang"}, std::nullopt, dir / "logs", "out.log", "err.log"};
  auto started = start_core_process(launch, *file, &registry);
  ASSERT_TRUE(started) << started.error().message;
  // start_core_process returns once the exec is done: the copy runs.
  kill_stale_cores(registry, {});
  auto status = started->child().wait_for(3s);
  EXPECT_TRUE(status && *status) << "the registered core must be ended";
  EXPECT_TRUE(registry.entries().empty());
}

}  // namespace
}  // namespace tovra::runtime
