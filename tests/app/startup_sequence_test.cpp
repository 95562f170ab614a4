// The program's start-up on temporary data folders, with a second real
// process where the single instance or the crash handler is concerned.

#include "desktop/app/messages.h"
#include "desktop/app/startup_sequence.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/text/text.h"
#include "desktop/app/startup_crash_log.h"
#include "desktop/runtime/cores/core_programs.h"
#include "desktop/state/records/server.h"
#include "desktop/state/store/operation_guard.h"
#include "desktop/subscriptions/subscription_commands.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "tests/platform/test_os.h"
#include "tests/support/fake_runtime.h"
#include "tests/support/protect_env.h"
#include "tests/support/recording_setup.h"
#include "tests/support/records.h"
#include "tests/support/temp_dir.h"

namespace tovra::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A lock name per test, so parallel runs never meet the real program's lock.
std::string fresh_lock_name() {
  std::uint8_t bytes[8];
  EXPECT_TRUE(platform::random_bytes(bytes));
  return "TovraStartupTest-" + text::hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

class StartupSequenceTest : public ::testing::Test {
 protected:
  StartupOptions options() {
    StartupOptions o;
    o.host.data_dir = data;
    o.host.login_paths = {shell::running_program_path};
    o.lock_name = lock_name;
    o.setup = setup;
    return o;
  }
  std::string app_log() { return test::read_all(data / "logs" / "tovra.log"); }
  // What the probe process saw, and its exit code.
  std::pair<std::string, int> probe(std::vector<std::string> extra) {
    const fs::path result = dir / ("probe-" + std::to_string(++probes_) + ".txt");
    std::vector<std::string> args{"run", data.string(), lock_name, result.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const int code = test::run_and_wait(test::sibling_program("startup_probe"), args);
    return {fs::exists(result) ? test::read_all(result) : "no result", code};
  }

  test::TempDir dir;
  test::ScopedConfigHome home{dir / "config-home"};
  fs::path data = dir / "data";
  std::string lock_name = fresh_lock_name();
  test::RecordingSnapshotSink events;
  std::shared_ptr<test::RecordingSetup> setup = std::make_shared<test::RecordingSetup>();
  int probes_ = 0;
};

TEST_F(StartupSequenceTest, ASecondInstanceEndsWithTheLogLine) {
  StartupResult first = run_startup(options(), events);
  ASSERT_NE(first.program, nullptr);
  EXPECT_NE(app_log().find(" Tovra Desktop starting admin=false resume_connect=false\n"), std::string::npos);
  // The stale configurations went before the state loaded; the started
  // program keeps the steps for its setup work.
  EXPECT_EQ(setup->configs_removed, 1);
  EXPECT_EQ(first.program->setup, setup);

  // Also with the restart's argument: without elevation it resumes nothing
  // and so does not wait.
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"--connect-after-elevation"}}) {
    SCOPED_TRACE(extra.empty() ? "plain" : "with the restart's argument");
    const auto started_at = std::chrono::steady_clock::now();
    EXPECT_EQ(probe(extra), std::make_pair(std::string("ended 0"), 0));
    EXPECT_LT(std::chrono::steady_clock::now() - started_at, 10s);
  }
  const std::string log = app_log();
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = log.find(" another Tovra Desktop instance is running; exiting\n", at)) != std::string::npos;
       ++at) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u) << log;

  // Once the first instance is gone, the next one starts.
  first.program.reset();
  EXPECT_EQ(probe({}), std::make_pair(std::string("started resume=false"), 0));
}

TEST_F(StartupSequenceTest, AnElevatedRestartWaitsForTheInstanceItReplaces) {
  auto held = platform::try_single_instance_lock(lock_name);
  ASSERT_TRUE(held && *held);
  std::future<std::pair<std::string, int>> restart =
      std::async(std::launch::async, [&] { return probe({"--elevated", "--connect-after-elevation"}); });
  EXPECT_EQ(restart.wait_for(500ms), std::future_status::timeout) << "the restart must wait for the lock";
  held->reset();
  EXPECT_EQ(restart.get(), std::make_pair(std::string("started resume=true"), 0));
  EXPECT_NE(app_log().find(" Tovra Desktop starting admin=true resume_connect=true\n"), std::string::npos);
}

TEST_F(StartupSequenceTest, AnElevatedRestartGivesUpAfterItsLimit) {
  auto held = platform::try_single_instance_lock(lock_name);
  ASSERT_TRUE(held && *held);
  StartupOptions o = options();
  o.elevated = true;
  o.arguments = {"--connect-after-elevation"};
  o.lock_retry_limit = 300ms;
  StartupResult result = run_startup(std::move(o), events);
  EXPECT_EQ(result.program, nullptr);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_NE(app_log().find(" another Tovra Desktop instance is running; exiting\n"), std::string::npos);
}

// A lock that cannot be taken at all is treated as held: no second instance
// ever shares the system proxy with one that might hold it.
TEST_F(StartupSequenceTest, AnUnusableLockCountsAsAnotherInstance) {
  StartupOptions o = options();
  o.lock_name = "not a valid/lock name";
  StartupResult result = run_startup(std::move(o), events);
  EXPECT_EQ(result.program, nullptr);
  EXPECT_EQ(result.exit_code, 0);
  const std::string log = app_log();
  EXPECT_NE(log.find(" single-instance lock unavailable, starting no second instance: "), std::string::npos) << log;
  EXPECT_NE(log.find(" another Tovra Desktop instance is running; exiting\n"), std::string::npos) << log;
}

TEST_F(StartupSequenceTest, ADamagedStateFileShowsTheStartupErrorAndIsKept) {
  fs::create_directories(data);
  test::write_all(data / "settings.json", "{\"auto_reconnect\": tru");
  test::write_all(data / "servers.json", *state::serialize_servers({test::bare_server("a")}));
  StartupResult result = run_startup(options(), events);
  ASSERT_NE(result.program, nullptr);
  result.program->host->state().data.with([](const state::AppStateData& d) {
    ASSERT_TRUE(d.last_error.has_value());
    EXPECT_TRUE(d.last_error->starts_with("settings file is invalid; automatic overwrite was blocked: "))
        << *d.last_error;
    EXPECT_FALSE(d.wants_connection);
    EXPECT_EQ(d.selected_server_id, "a");
  });
  EXPECT_EQ(test::read_all(data / "settings.json"), "{\"auto_reconnect\": tru");
}

TEST_F(StartupSequenceTest, AFailedStartWritesTheCrashLogAndANonZeroStatus) {
  fs::create_directories(data);
  test::write_all(data / "core", "a file where the core folder goes");
  StartupResult result = run_startup(options(), events);
  EXPECT_EQ(result.program, nullptr);
  EXPECT_NE(result.exit_code, 0);
  const std::string crash = test::read_all(data / "logs" / "startup-crash.log");
  EXPECT_TRUE(std::regex_search(crash, std::regex(R"(^\d+\.\d{3} panic at [^\n]*startup_sequence\.cpp:\d+: )"
                                                  R"(failed to init app data: [^\n]+\n$)")))
      << crash;
}

TEST_F(StartupSequenceTest, AnUncaughtExceptionLeavesItsLineInTheCrashLog) {
  const fs::path logs = dir / "crash-logs";
  const int code = test::run_and_wait(test::sibling_program("startup_probe"), {"crash", logs.string()});
  EXPECT_NE(code, 0);
  const std::string crash = test::read_all(logs / "startup-crash.log");
  EXPECT_TRUE(std::regex_match(crash, std::regex(R"(\d+\.\d{3} panic at unknown: probe crashed on purpose\n)")))
      << crash;
}

// The window's loop runs in while_loading until the load's end wakes it:
// that call comes from the loading thread, once the state is there.
TEST_F(StartupSequenceTest, WorkWhileLoadingCanWaitForTheLoadsEnd) {
  fs::create_directories(data);
  test::write_all(data / "servers.json", *state::serialize_servers({test::bare_server("a")}));
  std::mutex m;
  std::condition_variable woken;
  bool ended = false;
  bool woke_in_time = false;
  std::thread::id ended_on;
  StartupOptions o = options();
  o.load_ended = [&] {
    std::lock_guard lock(m);
    ended = true;
    ended_on = std::this_thread::get_id();
    woken.notify_all();
  };
  o.while_loading = [&] {
    std::unique_lock lock(m);
    woke_in_time = woken.wait_for(lock, 30s, [&] { return ended; });
  };
  StartupResult result = run_startup(std::move(o), events);
  ASSERT_NE(result.program, nullptr);
  EXPECT_TRUE(woke_in_time) << "the load's end was never reported";
  EXPECT_NE(ended_on, std::this_thread::get_id());
  result.program->host->state().data.with([](const state::AppStateData& d) { EXPECT_EQ(d.servers.size(), 1u); });
}

TEST_F(StartupSequenceTest, AWindowShellThatCannotStartLeavesItsLine) {
  const fs::path logs = dir / "fresh" / "logs";
  write_window_shell_failure(logs, "cannot open display :99");
  write_window_shell_failure(logs, "again");
  const std::string crash = test::read_all(logs / "startup-crash.log");
  EXPECT_TRUE(std::regex_match(
      crash, std::regex(R"(\d+\.\d{3} window shell run error: cannot open display :99\n\d+\.\d{3} window shell run error: again\n)")))
      << crash;
}

TEST_F(StartupSequenceTest, SetupRunsTheCleanUpLoginSettingAndSubscriptionRefresh) {
  for (const bool qa : {false, true}) {
    SCOPED_TRACE(qa ? "safe UI QA" : "normal");
    test::TempDir round;
    data = round / "data";
    fs::create_directories(data);
    test::write_all(data / "settings.json", R"({"launch_at_login": true, "start_minimized": true})");
    StartupResult started = run_startup(options(), events);
    ASSERT_NE(started.program, nullptr);
    AppHost& host = *started.program->host;
    // Nothing listens there, and the download refuses it anyway: the
    // refresh fails at once, and says so.
    host.state().data.with([](state::AppStateData& d) { d.settings.subscription_url = "https://127.0.0.1:9/sub"; });
    auto steps = std::make_shared<test::RecordingSetup>();
    const SetupOutcome outcome = run_setup_tasks(host, started.program->resume_connection, qa, {steps});
    host.wait_idle();
    const std::string log = app_log();
    if (qa) {
      EXPECT_EQ(steps->left_overs_ended, 0);
      EXPECT_NE(log.find(" application setup started (safe UI QA)\n"), std::string::npos) << log;
      EXPECT_EQ(log.find("startup subscription refresh"), std::string::npos) << log;
      continue;
    }
    EXPECT_EQ(steps->left_overs_ended, 1);
    EXPECT_TRUE(outcome.start_hidden);
    // The autostart entry on Linux, the Run value on Windows.
    const auto run_value = platform::make_system_registry()->read(platform::kRunKey, "TovraDesktop");
    EXPECT_TRUE(fs::exists(dir / "config-home" / "autostart" / "tovra-desktop.desktop") ||
                (run_value && run_value->has_value()));
    EXPECT_EQ(log.find(msg::login_setting_not_applied("")), std::string::npos) << log;
    EXPECT_NE(log.find(" startup subscription refresh start "), std::string::npos) << log;
    // The refresh's own failure text, not some other start-up error.
    host.state().data.with([](const state::AppStateData& d) {
      EXPECT_EQ(d.last_error, std::optional<std::string>(std::string(subscriptions::kSubscriptionUpdateFailed)));
    });
  }
}

// Only a start that resumes a connection connects by itself, and only while
// no start-up error is in view.
TEST_F(StartupSequenceTest, AResumedStartConnectsUnlessAStartupErrorIsShown) {
  struct Case {
    const char* name;
    bool resume;
    const char* settings;
    bool connects;
  };
  const Case cases[] = {
      {"a resumed start", true, R"({"welcome_seen": true})", true},
      {"a plain start", false, R"({"welcome_seen": true})", false},
      {"a resumed start over a damaged settings file", true, "{damaged", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir round;
    data = round / "data";
    fs::create_directories(data);
    test::write_all(data / "settings.json", c.settings);
    StartupResult started = run_startup(options(), events);
    ASSERT_NE(started.program, nullptr);
    AppHost& host = *started.program->host;
    (void)run_setup_tasks(host, c.resume, false, {setup});
    host.wait_idle();
    const std::string log = app_log();
    EXPECT_EQ(log.find(" connect command received\n") != std::string::npos, c.connects) << log;
  }
}

// The window runs the work beside its loop: a command of the page, and an
// operation begun elsewhere (the tray's), start only once the clean-up has
// finished, and a quick read (the snapshot) is answered meanwhile.
TEST_F(StartupSequenceTest, BackgroundSetupHoldsCommandsAndOperationsUntilTheCleanUpEnds) {
  StartupResult started = run_startup(options(), events);
  ASSERT_NE(started.program, nullptr);
  AppHost& host = *started.program->host;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> cleaned{false};
  setup->while_ending_left_overs = [&] {
    released.wait();
    cleaned = true;
  };
  (void)run_setup_tasks(host, false, false, {setup, /*in_background=*/true});

  std::promise<bool> command_saw_clean_up;
  host.dispatcher().dispatch_command("get_connection_history", json::Value(json::Object{}),
                                     [&](shell::CommandReply) { command_saw_clean_up.set_value(cleaned.load()); });
  std::promise<bool> operation_saw_clean_up;
  host.handle().pool.submit([&] {
    auto guard = state::begin_operation(host.state());
    operation_saw_clean_up.set_value(guard.has_value() && cleaned.load());
  });
  std::promise<bool> snapshot_answered;
  host.dispatcher().dispatch_command("get_snapshot", json::Value(json::Object{}),
                                     [&](shell::CommandReply reply) { snapshot_answered.set_value(reply.has_value()); });
  EXPECT_TRUE(snapshot_answered.get_future().get());
  auto command = command_saw_clean_up.get_future();
  auto operation = operation_saw_clean_up.get_future();
  EXPECT_EQ(command.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(operation.wait_for(0ms), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(command.get());
  EXPECT_TRUE(operation.get());
  host.wait_idle();
}

TEST(CopySingBox, OnlyAMissingCoreIsCopiedAndNothingIsReplaced) {
  test::TempDir dir;
  const fs::path core_dir = dir / "core";
  fs::create_directories(core_dir);
  const fs::path beside = dir / "program" / runtime::sing_box_program().file_name;
  fs::create_directories(beside.parent_path());
  test::write_all(beside, "shipped core");
  const fs::path target = core_dir / runtime::sing_box_program().file_name;

  copy_sing_box_into_core_dir(dir / "program" / "not-there", core_dir);
  EXPECT_FALSE(fs::exists(target));
  copy_sing_box_into_core_dir(beside, core_dir);
  EXPECT_EQ(test::read_all(target), "shipped core");
  test::write_all(beside, "newer shipped core");
  copy_sing_box_into_core_dir(beside, core_dir);
  EXPECT_EQ(test::read_all(target), "shipped core") << "a core already in place is never replaced";
  copy_sing_box_into_core_dir(target, core_dir);
  EXPECT_EQ(test::read_all(target), "shipped core");
}

}  // namespace
}  // namespace tovra::app
