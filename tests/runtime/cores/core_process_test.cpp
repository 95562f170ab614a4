// The cores' processes, driven through the test double core: output copied
// unchanged into the logs, the current run's error tail, the stop of a whole
// tree, the guard, the registry and the sidecar start.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "desktop/log/app_log.h"
#include "desktop/runtime/cores/core_process.h"
#include "desktop/runtime/cores/core_registry.h"
#include "platform/executable_file.h"
#include "platform/loopback_tcp.h"
#include "tests/support/fakecore/fakecore_path.h"
#include "tests/support/temp_dir.h"

namespace tovra::runtime {
namespace {

using namespace std::chrono_literals;

class CoreProcessTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::filesystem::path logs = dir / "logs";
  CoreRegistry registry;

  VerifiedProgram fake() {
    auto file = platform::ExecutableFile::open(test::fakecore_path());
    EXPECT_TRUE(file) << file.error().message;
    return std::make_shared<const platform::ExecutableFile>(std::move(*file));
  }

  Result<CoreProcess> start(std::vector<std::string> args) {
    CoreLaunch launch;
    launch.name = "fake";
    launch.args = std::move(args);
    launch.logs_dir = logs;
    launch.out_log = "fake-out.log";
    launch.err_log = "fake-err.log";
    return start_core_process(launch, fake(), &registry);
  }

  // Waits for the core's own end and for its output to reach the logs; a
  // bound for a hung child, not a speed goal (under Wine writing megabytes
  // takes a while).
  static void finish(CoreProcess& core, std::chrono::seconds limit = 10s) {
    auto status = core.child().wait_for(limit);
    ASSERT_TRUE(status && *status);
    ASSERT_TRUE(core.wait_output_drained(5s));
  }

  std::string log(const std::string& name) { return test::read_all(logs / name); }
};

TEST_F(CoreProcessTest, OutputReachesTheLogsByteForByteAndTheAppLogNamesTheStart) {
  auto core = start({"raw-bytes", "100000"});
  ASSERT_TRUE(core) << core.error().message;
  finish(*core);
  // Bytes that are not UTF-8 do not stop the copy: what follows them (a
  // 100 000-byte line) arrives too.
  EXPECT_EQ(log("fake-out.log"), std::string("a\0b\xff\xfe\n\x80z\n", 9) + std::string(100000, 'x') + "\n");
  EXPECT_NE(log("tovra.log").find("fake process started pid=" + std::to_string(core->pid())), std::string::npos);

  auto spew = start({"spew", "3", "2"});
  ASSERT_TRUE(spew);
  finish(*spew);
  EXPECT_EQ(log("fake-err.log"), "e1\ne2\n");
}

// However much a core writes, each of its logs and the one older half
// beside it stay bounded as the application log does, with every byte of
// the newest part in order and the current run's tail still readable.
TEST_F(CoreProcessTest, TheOutputLogsStayUnderTheirBoundByRotation) {
#ifdef _WIN32
  // Ten megabytes written line by line through Wine's pipes take minutes;
  // the copy into the logs and their rotation are the same code as here on
  // Linux, where this runs.
  GTEST_SKIP() << "too slow under Wine";
#endif
  constexpr int kLines = 700000;
  auto core = start({"spew", std::to_string(kLines), std::to_string(kLines)});
  ASSERT_TRUE(core) << core.error().message;
  finish(*core, 60s);
  for (const char letter : {'o', 'e'}) {
    SCOPED_TRACE(letter);
    std::string written;
    for (int i = 1; i <= kLines; ++i) written += letter + std::to_string(i) + "\n";
    ASSERT_GT(written.size(), log::kAppLogRotateBytes);
    const std::filesystem::path file = logs / (letter == 'o' ? "fake-out.log" : "fake-err.log");
    const std::filesystem::path older = log::rotated_log_path(file);
    ASSERT_TRUE(std::filesystem::exists(older));
    EXPECT_LE(std::filesystem::file_size(file), log::kAppLogRotateBytes);
    EXPECT_LE(std::filesystem::file_size(older), log::kAppLogRotateBytes);
    // The two halves are the newest end of what was written, unchanged.
    const std::string kept = test::read_all(older) + test::read_all(file);
    ASSERT_LE(kept.size(), written.size());
    EXPECT_TRUE(written.ends_with(kept));
  }
  EXPECT_EQ(core->error_tail().substr(core->error_tail().rfind('\n') + 1), "e" + std::to_string(kLines));
}

TEST_F(CoreProcessTest, TheErrorTailHoldsOnlyTheCurrentRun) {
  auto first = start({"crash", "permission denied in the first run", "1"});
  ASSERT_TRUE(first);
  finish(*first);
  stop_core_process(std::move(*first));

  auto second = start({"crash", "second run failed", "2"});
  ASSERT_TRUE(second);
  finish(*second);
  EXPECT_EQ(second->error_tail(), "second run failed");
  EXPECT_EQ(log("fake-err.log"), "permission denied in the first run\nsecond run failed\n");
}

TEST_F(CoreProcessTest, TheGuardStopsWhatItHoldsUnlessCommitted) {
  std::int64_t core_pid = 0, sidecar_pid = 0;
  {
    CoreProcessGuard guard;
    auto core = start({"hang"});
    auto sidecar = start({"hang"});
    ASSERT_TRUE(core && sidecar);
    core_pid = core->pid();
    sidecar_pid = sidecar->pid();
    guard.set_core(std::move(*core));
    guard.set_sidecar(std::move(*sidecar));
    EXPECT_EQ(guard.pids(), (std::vector<std::int64_t>{core_pid, sidecar_pid}));
    EXPECT_EQ(registry.entries().size(), 2u);
  }
  EXPECT_TRUE(registry.entries().empty());

  CoreProcessGuard::Committed kept;
  {
    CoreProcessGuard guard;
    auto core = start({"hang"});
    ASSERT_TRUE(core);
    guard.set_core(std::move(*core));
    kept = guard.commit();
    EXPECT_TRUE(guard.pids().empty());
  }
  ASSERT_TRUE(kept.core);
  auto still = kept.core->child().try_wait();
  ASSERT_TRUE(still);
  EXPECT_FALSE(*still) << "a committed core must keep running";
}

TEST_F(CoreProcessTest, ASidecarThatExitsOrNeverListensFailsAndStaysInTheGuard) {
  auto port = platform::pick_free_loopback_port();
  ASSERT_TRUE(port);
  // The stand-in reads its port from the configuration it is given.
  const auto listening = dir / "listen.json";
  test::write_all(listening, "{\"inbounds\":[{\"listen\":\"127.0.0.1:" + std::to_string(*port) + "\"}]}");
  {
    CoreProcessGuard guard;
    auto started = start_sidecar_core(logs, guard, fake(), listening, *port, coreconfig::Core::Xray, &registry);
    EXPECT_TRUE(started) << started.error().message;
    ASSERT_NE(guard.sidecar(), nullptr);
    EXPECT_EQ(guard.sidecar()->name(), "Xray");
  }
  {
    CoreProcessGuard guard;
    const auto broken = dir / "empty.json";
    test::write_all(broken, "");
    const auto begun = std::chrono::steady_clock::now();
    auto started = start_sidecar_core(logs, guard, fake(), broken, *port, coreconfig::Core::Hysteria, &registry);
    ASSERT_FALSE(started);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s) << "an exited sidecar is not waited for";
    EXPECT_TRUE(started.error().message.starts_with("Hysteria did not start: local ping proxy did not open 127.0.0.1:" +
                                                    std::to_string(*port) + ": the process exited (exit code: 1)"))
        << started.error().message;
    EXPECT_NE(guard.sidecar(), nullptr);
  }
  {
    // Xray's 4 s: a sidecar that runs but never opens its port.
    CoreProcessGuard guard;
    const auto silent = dir / "silent.json";
    test::write_all(silent, "never-listen");
    auto started = start_sidecar_core(logs, guard, fake(), silent, *port, coreconfig::Core::Xray, &registry);
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().message.starts_with("Xray did not start: local ping proxy did not open 127.0.0.1:" +
                                                    std::to_string(*port) + ": "))
        << started.error().message;
    ASSERT_NE(guard.sidecar(), nullptr);
    auto status = guard.sidecar()->child().try_wait();
    EXPECT_TRUE(status && !*status) << "the guard, not the failed start, stops it";
  }
  EXPECT_TRUE(registry.entries().empty());
}

TEST_F(CoreProcessTest, AStartFailureIsTheSystemsText) {
  const auto not_a_program = dir / "plain.txt";
  test::write_all(not_a_program, "just text");
  auto file = platform::ExecutableFile::open(not_a_program);
  ASSERT_TRUE(file);
  CoreLaunch launch{"fake", {}, std::nullopt, logs, "o.log", "e.log"};
  auto started = start_core_process(launch, std::make_shared<const platform::ExecutableFile>(std::move(*file)), &registry);
  ASSERT_FALSE(started);
  EXPECT_FALSE(started.error().message.empty());
  EXPECT_TRUE(registry.entries().empty());
}

}  // namespace
}  // namespace tovra::runtime
