// The committed connection's processes: found by their records, asked
// without blocking, stopped by a teardown, and the stale clean-up around a
// start in progress.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "desktop/runtime/cores/running_cores.h"
#include "platform/executable_file.h"
#include "tests/support/fakecore/fakecore_path.h"
#include "tests/support/temp_dir.h"

namespace tovra::runtime {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class RunningCoresTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  CoreRegistry registry;

  CoreProcess start(const std::string& name, std::vector<std::string> args) {
    auto file = platform::ExecutableFile::open(test::fakecore_path());
    EXPECT_TRUE(file);
    CoreLaunch launch{name, std::move(args), std::nullopt, dir / "logs", name + "-out.log", name + "-err.log"};
    auto core = start_core_process(launch, *file, &registry);
    EXPECT_TRUE(core) << core.error().message;
    return std::move(*core);
  }
};

TEST_F(RunningCoresTest, ADeadSidecarIsSeenByItsRecordAndTheTeardownStopsBoth) {
  RunningCores running;
  CoreProcessGuard guard;
  guard.set_core(start("sing-box", {"hang"}));
  guard.set_sidecar(start("Xray", {"crash", "xray failed here", "5"}));
  const RunningCores::Records records = running.adopt(guard.commit(), 1000);
  ASSERT_TRUE(records.core && records.sidecar);
  EXPECT_EQ(records.sidecar->program, "Xray");

  std::optional<platform::ExitStatus> status;
  for (int i = 0; i < 300 && !status; ++i) {
    status = running.exited(*records.sidecar);
    if (!status) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(status);
  EXPECT_EQ(status->text(), "exit code: 5");
  EXPECT_EQ(running.error_tail(*records.sidecar), "xray failed here");
  EXPECT_FALSE(running.exited(*records.core));
  // A record of another process (same id, other start time) is not ours.
  state::ChildProcessRecord other = *records.core;
  other.started_at_ms = 2000;
  EXPECT_FALSE(running.take(other));

  state::RuntimeParts parts;
  parts.core_process = records.core;
  parts.sidecar_process = records.sidecar;
  stop_runtime_cores(running, registry, parts);
  EXPECT_TRUE(running.pids().empty());
  EXPECT_TRUE(registry.entries().empty());
}

TEST_F(RunningCoresTest, TheStaleCleanUpSparesHeldAndStartingCores) {
  RunningCores running;
  CoreProcessGuard committed;
  committed.set_core(start("sing-box", {"hang"}));
  const RunningCores::Records records = running.adopt(committed.commit(), 1);

  // A core whose owner lost it: registered, held by nobody.
  platform::ProcessCommand command;
  command.program = test::fakecore_path();
  command.args = {"hang"};
  auto lost = platform::start_process(command);
  ASSERT_TRUE(lost);
  auto lost_file = platform::ExecutableFile::open(test::fakecore_path());
  ASSERT_TRUE(lost_file);
  registry.add(lost->pid(), *lost_file);

  CoreProcessGuard starting;
  starting.set_sidecar(start("Xray", {"hang"}));

  state::RuntimeParts parts;  // nothing to stop, only the clean-up
  parts.cleanup_stale_cores = true;
  const std::vector<std::int64_t> in_progress = starting.pids();
  stop_runtime_cores(running, registry, parts, in_progress);

  auto lost_status = lost->wait_for(3s);
  EXPECT_TRUE(lost_status && *lost_status) << "the lost core must be ended";
  EXPECT_FALSE(running.exited(*records.core));
  auto starting_status = starting.sidecar()->child().try_wait();
  EXPECT_TRUE(starting_status && !*starting_status) << "the start in progress keeps its sidecar";
  EXPECT_EQ(registry.entries().size(), 2u);
}

TEST(DeleteGeneratedConfigs, RemovesTheGeneratedFilesOnly) {
  test::TempDir dir;
  const std::vector<std::string> generated{
      "tovra-sing-box.json",      "tovra-xray.json",       "tovra-hysteria.json",       "tovra-sing-box.next.json",
      "tovra-xray.next.json",     "tovra-hysteria.next.json", "tovra-check-xray.json", "tovra-check-hysteria.json",
      "TovraAWG.conf",            "TovraAWGValidation.conf",  "TovraAWGCheck.conf"};
  for (const auto& name : generated) test::write_all(dir / name, "x");
  test::write_all(dir / "sing-box-cache.db", "x");
  test::write_all(dir / "settings.json", "x");
  delete_generated_configs(dir.path());
  for (const auto& name : generated) EXPECT_FALSE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(fs::exists(dir / "sing-box-cache.db"));
  EXPECT_TRUE(fs::exists(dir / "settings.json"));
  delete_generated_configs(dir / "missing");  // nothing there: nothing happens
}

}  // namespace
}  // namespace tovra::runtime
