// The connect and disconnect commands through the dispatcher, over the
// recording runtime: their refusals (safe UI QA mode, shutdown, a bad
// argument), the connect flow's flags, snapshots and saved selection, the
// wait behind a running operation, and the disconnect's stop, history and
// save failure.

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json/reader.h"
#include "desktop/shell/dispatcher.h"
#include "desktop/state/store/connection_history.h"
#include "desktop/state/store/durable.h"
#include "desktop/state/store/snapshot.h"
#include "desktop/state/store/state_transaction.h"
#include "platform/process_mode.h"
#include "tests/support/fake_runtime.h"
#include "tests/support/protect_env.h"
#include "tests/support/records.h"
#include "tests/support/temp_dir.h"

namespace tovra::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using state::AppStateData;

// Drives commands through a real dispatcher and state while a recording fake stands in for the
// runtime, so a test can compare four things: the reply, the state in memory, the files on disk
// and the calls the runtime received. A test sends a command with run, or with dispatch when it
// needs two commands in flight, then reads the reply through flag or reply_json. Servers "a" and
// "b" exist and "b" is selected, so a start of "a" can only come from an explicit id.
class ConnectCommandsTest : public ::testing::Test {
 protected:
  ConnectCommandsTest() {
    fs::create_directories(state.paths.config_dir);
    fs::create_directories(state.paths.logs_dir);
    state.data.with([](AppStateData& d) {
      d.servers = {test::bare_server("a"), test::bare_server("b")};
      d.selected_server_id = "b";
      // The selected server, not the automatic choice (its own tests are
      // the runtime's).
      d.settings.fastest_enabled = false;
    });
  }

  // Runs the command to its reply.
  CommandReply run(std::string_view name, std::string_view args_json = "{}") {
    // The reply callback writes to this local promise by reference, so the pool has to be idle
    // before the function returns. A second reply to the same command would throw from set_value.
    std::promise<CommandReply> reply;
    dispatch(name, args_json, reply);
    fake.pool.wait_idle();
    return reply.get_future().get();
  }
  // Returns void because ASSERT_TRUE needs that, hence the promise passed in by the caller, which
  // must outlive the command. args_json must parse: otherwise nothing is dispatched and the
  // promise stays unset.
  void dispatch(std::string_view name, std::string_view args_json, std::promise<CommandReply>& reply) {
    auto args = json::parse(args_json);
    ASSERT_TRUE(args.has_value());
    dispatcher.dispatch_command(name, *args, [&reply](CommandReply r) { reply.set_value(std::move(r)); });
  }
  // Returns a copy, so a state taken before a command can be compared with one taken after it.
  AppStateData data() {
    return state.data.with([](const AppStateData& d) { return d; });
  }
  std::optional<json::Value> reply_json(const CommandReply& reply) {
    if (!reply) return std::nullopt;
    auto value = json::parse(*reply);
    if (!value) return std::nullopt;
    return *value;
  }
  // A boolean member of a snapshot reply.
  std::optional<bool> flag(const CommandReply& reply, std::string_view key) {
    // The parsed value is held in a local because member points into it. A failed reply, a missing
    // key and a member that is not a boolean all give nullopt, so a test expecting false does not
    // pass on an absent flag.
    const auto value = reply_json(reply);
    const json::Value* member = value ? value->get(key) : nullptr;
    if (member == nullptr || !member->is_bool()) return std::nullopt;
    return member->as_bool();
  }

  // Members are built in this order and destroyed in reverse: the folder comes first because the
  // config home and the state paths lie inside it, and the dispatcher last because it is given
  // both the fake and the state.
  test::TempDir dir;
  test::ScopedConfigHome home{dir / "config-home"};
  // Declared before state, whose initializer hands it to the journal. It starts empty, and a test
  // sets it later to make the saves from then on fail with that text.
  std::optional<std::string> fail_journal_with;
  state::TovraAppState state{state::AppPaths::under(dir / "data"), state::initial_runtime_state(),
                             test::failing_journal(fail_journal_with)};
  test::FakeApp fake;
  Dispatcher dispatcher{fake.handle, state};
};

TEST_F(ConnectCommandsTest, RefusalsChangeNothing) {
  // The running server is "a" while "b" is selected, so a refused connect that still took effect
  // would show as a changed active server.
  fake.runtime.simulate_running(state, test::bare_server("a"), state::default_settings());
  const AppStateData before = data();
  // Drops what the setup recorded, so the call list checked at the end holds only what the
  // commands below caused.
  fake.runtime.clear_calls();

  {
    SCOPED_TRACE("safe UI QA mode");
    // The variable is set only for this block; the shutdown and argument cases below run without
    // it.
    test::ScopedEnvVar qa(std::string(platform::kSafeUiQaVariable), "1");
    EXPECT_EQ(run("connect", R"({"serverId":"b"})"), CommandReply(fail("Connection controls are disabled in safe UI QA mode")));
    // Disconnect is not refused there: it answers the unchanged state.
    const CommandReply disconnected = run("disconnect");
    ASSERT_TRUE(disconnected) << disconnected.error().message;
    EXPECT_EQ(flag(disconnected, "connected"), true);
  }
  {
    SCOPED_TRACE("shutdown");
    state.shutdown_started = true;
    for (std::string_view name : {"connect", "disconnect"}) {
      EXPECT_EQ(run(name), CommandReply(fail("application shutdown is already in progress"))) << name;
    }
    // Cleared again so that the next refusal comes from the argument check and not from the
    // shutdown.
    state.shutdown_started = false;
  }
  {
    SCOPED_TRACE("a server id that is not a text");
    const CommandReply refused = run("connect", R"({"serverId":7})");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("invalid args `serverId` for command `connect`: "))
        << refused.error().message;
  }
  // These three calls are tolerated because building a reply may ask for them; a start or a
  // teardown in the list fails the test.
  for (const std::string& call : fake.runtime.calls()) {
    EXPECT_TRUE(call == "core_status" || call == "locate_sing_box" || call == "core_readiness") << "a refusal ran " << call;
  }
  const AppStateData after = data();
  EXPECT_EQ(after.core_process, before.core_process);
  EXPECT_EQ(after.active_server_id, "a");
  EXPECT_EQ(after.connection_generation, before.connection_generation);
  EXPECT_TRUE(fake.events.snapshots().empty());
  // The fixture creates only folders, so a settings file here would mean that a refused command
  // had saved.
  EXPECT_FALSE(fs::exists(state.paths.settings_file));
}

TEST_F(ConnectCommandsTest, ConnectStartsTheChoiceAndSavesIt) {
  struct Case {
    const char* args;
    std::string started;
    bool fastest_before;
    bool fastest_after;
  };
  // Without an id (and fastest selection off) the selected server; with one,
  // that server, and fastest selection off from then on.
  for (const Case& c : {Case{"{}", "b", false, false}, Case{R"({"serverId":null})", "b", false, false},
                        Case{R"({"serverId":"a"})", "a", true, false}}) {
    SCOPED_TRACE(c.args);
    // Each from no connection: a connect for the running one keeps it.
    state.data.with([&](AppStateData& d) {
      (void)state::take_runtime_parts(d);
      // The third case starts with fastest selection on, so finding it off afterwards shows that
      // naming a server switched it off.
      d.settings.fastest_enabled = c.fastest_before;
    });
    fake.runtime.clear_calls();
    // Pushed snapshots pile up over the cases, so each case counts from here: with two per
    // connect, the second case starts at 2 and the third at 4.
    const std::size_t pushed_before = fake.events.snapshots().size();
    const CommandReply reply = run("connect", c.args);
    ASSERT_TRUE(reply) << reply.error().message;
    ASSERT_EQ(fake.runtime.starts().size(), 1u);
    EXPECT_EQ(fake.runtime.starts()[0].server_id, c.started);
    const auto snapshot = reply_json(reply);
    EXPECT_EQ(flag(reply, "connected"), true);
    EXPECT_EQ(flag(reply, "connecting"), false);
    EXPECT_EQ(*snapshot->get_string("active_server_id"), c.started);

    // The attempt is shown while it runs and when it is over.
    const auto pushed = fake.events.snapshots();
    ASSERT_EQ(pushed.size(), pushed_before + 2);
    EXPECT_TRUE(pushed[pushed_before].connecting);
    EXPECT_FALSE(pushed.back().connecting);
    EXPECT_EQ(pushed.back().active_server_id, c.started);

    const AppStateData now = data();
    EXPECT_FALSE(now.connecting);
    EXPECT_EQ(now.settings.fastest_enabled, c.fastest_after);
    // Read back from disk, since the checks on memory above would pass even if nothing had been
    // saved.
    const auto saved = state::parse_settings_json(test::read_all(state.paths.settings_file));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->selected_server_id, c.started);
    EXPECT_EQ(saved->fastest_enabled, c.fastest_after);
  }
}

TEST_F(ConnectCommandsTest, AFailedConnectAnswersTheRollbackAndClearsConnecting) {
  // The queued failure is meant for the second connect. The first names an unknown server and is
  // refused before any start, so it leaves the outcome in the queue.
  fake.runtime.queue_start(test::StartOutcome::failure("sing-box check failed: bad"));
  EXPECT_EQ(run("connect", R"({"serverId":"missing"})"), CommandReply(fail("server not selected; rollback succeeded")));
  EXPECT_TRUE(fake.runtime.starts().empty());

  EXPECT_EQ(run("connect"), CommandReply(fail("sing-box check failed: bad; rollback succeeded")));
  const AppStateData after = data();
  EXPECT_FALSE(after.connecting);
  EXPECT_FALSE(after.wants_connection);
  // The state keeps the bare error; the rollback result is added only to the reply.
  EXPECT_EQ(after.last_error, "sing-box check failed: bad");
  EXPECT_FALSE(fake.events.snapshots().back().connecting);
}

TEST_F(ConnectCommandsTest, ASecondCommandWaitsForTheOperationAndThenRuns) {
  // Held in an optional so that the test can release the lock midway with reset.
  std::optional<sync::FifoGuard> busy;
  busy.emplace(state.operation_lock);
  // Each command is queued at the lock before the next is sent, so their
  // order is the order they were sent in.
  const auto wait_for_contenders = [&](std::uint64_t n) {
    // Polls for at most 2000 times 5 ms, about 10 seconds, so a command that never reaches the
    // lock fails the test instead of hanging it.
    for (int i = 0; i < 2000 && state.operation_lock.contenders() < n; ++i) std::this_thread::sleep_for(5ms);
    return state.operation_lock.contenders() == n;
  };
  std::promise<CommandReply> connected, disconnected;
  dispatch("connect", "{}", connected);
  // The count includes the holder: 2 is this test's guard plus the waiting connect, and 3 adds the
  // disconnect.
  ASSERT_TRUE(wait_for_contenders(2));
  dispatch("disconnect", "{}", disconnected);
  ASSERT_TRUE(wait_for_contenders(3));
  EXPECT_TRUE(fake.runtime.starts().empty()) << "nothing starts while another operation holds the lock";
  // Must come before wait_idle: both commands are waiting for this lock, so the pool could not
  // become idle while it is held.
  busy.reset();
  fake.pool.wait_idle();
  const CommandReply first = connected.get_future().get();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(flag(first, "connected"), true);
  EXPECT_EQ(fake.runtime.starts().size(), 1u);
  const CommandReply second = disconnected.get_future().get();
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(flag(second, "connected"), false);
  // The disconnect ran after the connect: it took down what the connect
  // started, and nothing runs now.
  const std::vector<std::string> calls = fake.runtime.calls();
  const auto start = std::find(calls.begin(), calls.end(), "start b");
  ASSERT_NE(start, calls.end());
  // The search begins at the start call, so a teardown recorded before it does not count. Either
  // form of teardown is accepted.
  EXPECT_NE(std::find_if(start, calls.end(), [](const std::string& c) { return c == "teardown" || c == "hand_off_teardown"; }),
            calls.end());
  EXPECT_FALSE(data().runtime_up());
  EXPECT_FALSE(data().wants_connection);
}

TEST_F(ConnectCommandsTest, DisconnectStopsEverythingAndNotesIt) {
  ASSERT_TRUE(run("connect", R"({"serverId":"a"})"));
  // Put there by the test itself, so that their absence after the disconnect shows they were
  // deleted.
  for (const char* name : {"tovra-sing-box.json", "tovra-xray.json", "tovra-sing-box.next.json"}) {
    test::write_all(state.paths.config_dir / name, "{}");
  }
  // Taken before the disconnect, which clears it from the state; the teardown must have been given
  // this same process.
  const auto core = data().core_process;
  fake.runtime.clear_calls();

  const CommandReply reply = run("disconnect");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(flag(reply, "connected"), false);
  ASSERT_EQ(fake.runtime.teardowns().size(), 1u);
  EXPECT_EQ(fake.runtime.teardowns()[0].core_process, core);
  EXPECT_TRUE(fake.runtime.teardowns()[0].cleanup_stale_cores);
  const AppStateData after = data();
  EXPECT_FALSE(after.wants_connection);
  EXPECT_FALSE(after.runtime_up());
  EXPECT_EQ(after.active_server_id, std::nullopt);
  // Disconnecting clears the active server but keeps the selection that the connect moved from "b"
  // to "a".
  EXPECT_EQ(after.selected_server_id, "a");
  for (const char* name : {"tovra-sing-box.json", "tovra-xray.json", "tovra-sing-box.next.json"}) {
    EXPECT_FALSE(fs::exists(state.paths.config_dir / name)) << name;
  }
  const auto history = state::load_connection_history(state.paths.history_file);
  ASSERT_TRUE(history);
  // Only the newest entry is checked, as the connect may have added entries of its own.
  ASSERT_GE(history->size(), 1u);
  const state::ConnectionHistoryEntry& last = history->back();
  EXPECT_EQ(last.event, "disconnected");
  EXPECT_EQ(last.server_id, "a");
  EXPECT_EQ(last.server_name, "Server a");
  EXPECT_EQ(last.message, "user disconnect");
}

TEST_F(ConnectCommandsTest, ADisconnectWhoseSaveFailsAnswersTheStoppedState) {
  ASSERT_TRUE(run("connect", R"({"serverId":"a"})"));
  // A history that cannot be loaded counts as zero entries, here and in the comparison at the end.
  const std::size_t history_before = state::load_connection_history(state.paths.history_file).value_or(
                                                                                                  std::vector<state::ConnectionHistoryEntry>{})
                                         .size();
  // Something the save must write (an unchanged file is not written again).
  state.data.with([](AppStateData& d) { d.selected_server_id = "b"; });
  // Set only after the connect, whose own save has to succeed first.
  fail_journal_with = "disk is full";
  const CommandReply reply = run("disconnect");
  ASSERT_TRUE(reply) << "the stop happened; the reply shows it";
  const auto snapshot = reply_json(reply);
  EXPECT_EQ(flag(reply, "connected"), false);
  ASSERT_NE(snapshot->get_string("last_error"), nullptr);
  // Looks for the text anywhere in the message, so wording around the journal's error does not
  // matter.
  EXPECT_NE(snapshot->get_string("last_error")->find("disk is full"), std::string::npos)
      << *snapshot->get_string("last_error");
  EXPECT_FALSE(data().runtime_up());
  // The count stays the same: a disconnect whose save failed adds no history entry, although the
  // runtime was stopped.
  EXPECT_EQ(state::load_connection_history(state.paths.history_file)
                .value_or(std::vector<state::ConnectionHistoryEntry>{})
                .size(),
            history_before);
}

}  // namespace
}  // namespace tovra::shell
