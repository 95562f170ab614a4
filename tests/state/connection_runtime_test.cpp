/*
 * Checks how a connection's live parts are handed to teardown and how a failed connect is rolled
 * back to its checkpoint. Both tests run tables: a row builds its own state and FakeApp, calls the
 * function under test, then compares the fake's ordered call list and the state left behind. In
 * the rollback test the order of setup matters: the old connection is simulated first, the
 * checkpoint is taken next, and the attempt's changes follow.
 */
#include "desktop/state/ports/connection_runtime.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/state/store/runtime_records.h"
#include "desktop/state/store/staged_commit.h"
#include "desktop/state/store/state_transaction.h"
#include "tests/support/fake_runtime.h"
#include "tests/support/protect_env.h"
#include "tests/support/records.h"
#include "tests/support/temp_dir.h"

namespace tovra::state {
namespace {

namespace fs = std::filesystem;
using test::StartOutcome;
TovraServer server(const std::string& id) { return test::bare_server(id); }

TEST(TakeRuntimeForTeardown, HandsOverEveryPartAndLeavesNoRuntime) {
  const ChildProcessRecord core{11, "sing-box", 1};
  const ChildProcessRecord sidecar{12, "xray", 1};
  const AwgRuntimeRecord awg{"helper.exe", "tunnel.conf", 1, 0};
  const WindowsProxyState lease{1, "127.0.0.1:2080", "<local>"};
  struct Case {
    std::string name;
    std::function<void(AppStateData&)> put;
    // The generation starts at 5 and is expected to be 6 once a process or the AmneziaWG service
    // is taken, even a sidecar alone. A proxy lease alone, or nothing at all, leaves it at 5.
    bool new_generation;
  };
  const std::vector<Case> cases = {
      {"sing-box", [&](AppStateData& d) { d.core_process = core; }, true},
      {"sing-box, sidecar and lease",
       [&](AppStateData& d) {
         d.core_process = core;
         d.sidecar_process = sidecar;
         d.proxy_lease = lease;
       },
       true},
      {"AmneziaWG service", [&](AppStateData& d) { d.awg_runtime = awg; }, true},
      {"sidecar alone", [&](AppStateData& d) { d.sidecar_process = sidecar; }, true},
      {"proxy lease alone", [&](AppStateData& d) { d.proxy_lease = lease; }, false},
      {"nothing", [](AppStateData&) {}, false},
  };
  test::TempDir dir;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    AppStateData d = initial_runtime_state();
    // Set in every row, even the one with no runtime, so the checks that these fields are cleared
    // have something to clear.
    d.active_server_id = "a";
    d.running_connection_settings = "text";
    d.connected_at_ms = 100;
    d.connection_generation = 5;
    c.put(d);
    // Copied before d is moved into the state; the handed-over parts are compared with this copy.
    const AppStateData before = d;
    TovraAppState state(AppPaths::under(dir.path()), std::move(d));
    test::FakeApp app;
    // Even rows pass true and odd rows false, so the flag is seen to be forwarded and not fixed.
    const bool cleanup = i % 2 == 0;

    take_runtime_for_teardown(app.handle, state, cleanup);

    // Teardown is called once even when there is nothing to hand over, so the cleanup flag still
    // gets through.
    EXPECT_EQ(app.runtime.calls(), std::vector<std::string>{"teardown"});
    const RuntimeParts parts = app.runtime.teardowns().at(0);
    EXPECT_EQ(parts.core_process, before.core_process);
    EXPECT_EQ(parts.sidecar_process, before.sidecar_process);
    EXPECT_EQ(parts.awg_runtime, before.awg_runtime);
    EXPECT_EQ(parts.proxy_lease, before.proxy_lease);
    EXPECT_EQ(parts.cleanup_stale_cores, cleanup);
    state.data.with([&](const AppStateData& now) {
      EXPECT_FALSE(now.runtime_up());
      EXPECT_FALSE(now.sidecar_process);
      EXPECT_FALSE(now.proxy_lease);
      EXPECT_FALSE(now.active_server_id);
      EXPECT_FALSE(now.running_connection_settings);
      EXPECT_FALSE(now.connected_at_ms);
      EXPECT_EQ(now.connection_generation, c.new_generation ? 6u : 5u);
    });
  }
}

class RollbackFailedConnect : public testing::Test {
 protected:
  // Must stay declared before home, whose initializer uses dir. Destruction runs in reverse, so
  // home ends while the directory object still exists.
  test::TempDir dir;
  test::ScopedConfigHome home{dir / "config-home"};
};

TEST_F(RollbackFailedConnect, OutcomesAndTheirTexts) {
  const std::string e = "candidate server failed HTTP GET before switch";
  // Rows fill this by position, so a reordered field would silently change what the bool values
  // mean.
  struct Attempt {
    bool connected_before = false;
    // What the failed attempt did after the checkpoint.
    std::function<void(test::FakeApp&, TovraAppState&)> effects;
    // Only passed on to the rollback; a row must keep it in step with what its effects really
    // leave running.
    bool new_runtime_left = false;
    bool switching = false;
    bool fail_persist = false;
  };
  struct Case {
    std::string name;
    Attempt attempt;
    std::vector<std::string> calls;
    std::string result;
    std::string last_error;
    bool keeps_old_connection = false;
  };
  // Builds an effect that makes one start with a chosen outcome. It captures by value because the
  // returned function outlives the parameters, and it queues the outcome before the start that is
  // to meet it.
  auto start = [](const std::string& id, StartOutcome outcome) {
    return [id, outcome](test::FakeApp& app, TovraAppState& state) {
      app.runtime.queue_start(outcome);
      (void)app.runtime.start_connection_runtime(app.handle, state, server(id), default_settings());
    };
  };
  auto nothing = [](test::FakeApp&, TovraAppState&) {};
  const std::string no_longer = e + "; previous connection is no longer active";
  // A failed save still leaves the checkpoint restored in memory, and this whole text is expected
  // both as the result and as last_error.
  const std::string not_saved =
      e + "; rollback restored runtime state but persistence failed: injected fault; durable rollback succeeded";
  // After a restored non-switch attempt, last_error keeps the bare error while the result adds how
  // the rollback went. In the row where the restarted connection dies, new_runtime_left brings a
  // teardown first, then "start a" and a status check, and a second teardown removes the dead
  // connection.
  const std::vector<Case> cases = {
      {"nothing ran before", {false, nothing, false, false}, {}, e + "; rollback succeeded", e},
      {"switch failed, old connection restarted",
       {true, start("b", StartOutcome::failure(e, StartOutcome::Kind::FailAfterTeardown)), false, true},
       {"core_status", "start a", "core_status"},
       "server_switch_previous_active: " + e,
       "server_switch_previous_active: " + e},
      {"switch failed before the old connection was touched",
       {true, nothing, false, true},
       {"core_status", "core_status"},
       "server_switch_previous_active: " + e,
       "server_switch_previous_active: " + e,
       true},
      {"switch failed and the restarted connection died",
       {true,
        [&](test::FakeApp& app, TovraAppState& state) {
          start("b", StartOutcome::succeed())(app, state);
          app.runtime.kill_core("sing-box stopped: exit status 1");
        },
        true, true},
       {"teardown", "start a", "core_status", "teardown"},
       no_longer,
       no_longer},
      {"same server restarted under a new generation",
       {true, start("a", StartOutcome::succeed()), false, false},
       {"core_status", "start a"},
       e + "; rollback succeeded and the previous connection was restored",
       e},
      {"old core died meanwhile",
       {true, [](test::FakeApp& app, TovraAppState&) { app.runtime.kill_core("sing-box stopped: exit status 1"); },
        false, false},
       {"core_status", "teardown", "start a"},
       e + "; rollback succeeded and the previous connection was restored",
       e},
      {"restored state cannot be saved", {false, nothing, false, false, true}, {}, not_saved, not_saved},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    AppStateData d = initial_runtime_state();
    d.servers = {server("a"), server("b")};
    d.selected_server_id = "a";
    // Each row gets its own directory, so files saved by one row cannot reach the next.
    const fs::path base = dir / ("case" + std::to_string(i));
    fs::create_directories(base);
    // The hook fails one journal step, FilesWritten, and only in rows that ask for it. It holds c
    // by reference, which is fine because cases outlives the state.
    TovraAppState state(AppPaths::under(base), std::move(d), [&c](JournalStep step, std::size_t) -> Status {
      if (c.attempt.fail_persist && step == JournalStep::FilesWritten) return fail("injected fault");
      return ok();
    });
    test::FakeApp app;
    if (c.attempt.connected_before) app.runtime.simulate_running(state, server("a"), default_settings());
    const ConnectCheckpoint checkpoint = state.data.with([](const AppStateData& now) {
      return ConnectCheckpoint{checkpoint_state(now), now.connection_generation, now.runtime_up()};
    });
    // These edits stand for the attempt's own changes. They must come after the checkpoint, or the
    // rollback would restore them too.
    state.data.with([](AppStateData& now) {
      now.connecting = true;
      now.settings.theme = "frost";
    });
    c.attempt.effects(app, state);
    // Drops the calls made by the attempt, so the list compared below holds the rollback's calls
    // alone.
    app.runtime.clear_calls();

    const std::string text = rollback_failed_connect(app.handle, state, e, checkpoint, c.attempt.new_runtime_left,
                                                     c.attempt.switching);
    EXPECT_EQ(text, c.result);
    EXPECT_EQ(app.runtime.calls(), c.calls);
    const AppStateData now = state.data.copy();
    EXPECT_EQ(now.last_error, c.last_error);
    EXPECT_FALSE(now.connecting);
    EXPECT_EQ(now.settings.theme, default_settings().theme) << "the checkpoint's settings are back";
    // The server id alone could not tell a kept connection from a restarted one, since both end on
    // "a"; the pid is checked as well.
    if (c.keeps_old_connection) {
      EXPECT_EQ(now.core_process->pid, 1001) << "the untouched connection was kept";
      EXPECT_EQ(now.active_server_id, "a");
      EXPECT_EQ(now.running_connection_settings, checkpoint.checkpoint.running_connection_settings);
    }
  }
}

}  // namespace
}  // namespace tovra::state
