/*
 * Runs commit_staged_state on real state files in a temporary folder, with a fake runtime and a
 * fake launch-at-login switch around it. A test builds a Bench, optionally connects it, takes a
 * checkpoint of the record, edits that copy and commits it. It then compares the record in memory,
 * the files on disk and the calls the fakes noted with what they were before. Failures come in
 * through queued start outcomes, a failing launch-at-login call or a failing journal step. The
 * "before" values are taken after connecting and before committing, because a rollback is measured
 * against the connected state.
 */
#include "desktop/state/store/staged_commit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json/reader.h"
#include "desktop/state/records/messages.h"
#include "desktop/state/store/connection_settings.h"
#include "desktop/state/store/state_transaction.h"
#include "tests/support/fake_runtime.h"
#include "tests/support/protect_env.h"
#include "tests/support/records.h"
#include "tests/support/temp_dir.h"

namespace tovra::state {
namespace {

namespace fs = std::filesystem;
using test::server;
using test::StartOutcome;
using Kind = StartOutcome::Kind;

constexpr std::string_view kInjected = "injected fault";
// Runtime calls made while the answering snapshot is built. They follow the commit's own calls, so
// a test for an exact call list appends them at the end.
const std::vector<std::string> kSnapshotCalls = {"core_status", "locate_sing_box", "core_readiness"};

// Fails one journalled transaction at a chosen step and lets a test look at
// the files whenever a transaction has just written its journal.
struct JournalFault {
  // The step and index to fail, at most once: the hook clears it on a match. For example
  // {FileWritten, 2} lets the files with index 0 and 1 pass and fails at the third.
  std::optional<std::pair<JournalStep, std::size_t>> fail_at;
  // Counts journals written, not commits that succeeded. A transaction that fails right after its
  // journal is written still counts.
  int transactions = 0;
  std::function<void(int transaction)> on_journal_written;

  // Called by the state store between the steps of a transaction; an error returned here makes the
  // transaction fail at that point. The callback runs before the fault is checked, so it sees the
  // files even when this very step is about to fail.
  Status hook(JournalStep step, std::size_t index) {
    if (step == JournalStep::JournalWritten) {
      ++transactions;
      if (on_journal_written) on_journal_written(transactions);
    }
    if (fail_at && fail_at->first == step && fail_at->second == index) {
      // Cleared before returning, so that a later transaction, such as the one a rollback may
      // need, is not failed as well.
      fail_at.reset();
      return fail(std::string(kInjected));
    }
    return ok();
  }
};

// Everything of the data record a commit may change.
struct Observed {
  SubscriptionMeta subscription;
  TovraSettings settings;
  std::vector<TovraServer> servers;
  // Four neighbours of one type: they are filled by position in Bench::observed(), where a swapped
  // pair would still compile.
  std::optional<std::string> selected, active, running, last_error;
  bool wants = false, connecting = false;
  std::optional<ChildProcessRecord> core;
  std::uint64_t generation = 0;
  // Compares every field, so a test can copy the earlier record, change the one field it expects
  // to differ and compare the whole.
  bool operator==(const Observed&) const = default;
};

// The state files as their records, for comparisons across a rewrite (every
// write of a protected value differs in its bytes).
struct Decoded {
  // Empty when the file's text does not parse; the parse error itself is dropped.
  std::optional<TovraSettings> settings;
  std::optional<std::vector<TovraServer>> servers;
  std::optional<SubscriptionMeta> subscription;
  std::string hwid;
  // Whether the journal file exists. A finished commit and a finished rollback both leave none.
  bool journal = false;
  bool operator==(const Decoded&) const = default;
};

using Bytes = std::map<std::string, std::string>;

// One application state with servers a and b (a selected) on disk, and the
// fakes around it.
struct Bench {
  // Writes the starting state through a real transaction, so the files and the stored hwid exist
  // before a test begins. The journal hook captures this object's address, so a Bench has to stay
  // where it was built; the fixture hands it out by unique_ptr.
  explicit Bench(const fs::path& base) {
    AppStateData d = initial_runtime_state();
    d.servers = {server("a"), server("b")};
    d.selected_server_id = "a";
    // The selection is held twice, in the record and in its settings, and both start as a.
    d.settings.selected_server_id = "a";
    d.subscription.title = "Old title";
    fs::create_directories(base);
    state = std::make_unique<TovraAppState>(AppPaths::under(base), std::move(d),
                                            [this](JournalStep s, std::size_t i) { return fault.hook(s, i); });
    EXPECT_TRUE(persist_state_transaction(*state, std::string("old-hwid")));
    // Drops the count of the setup write, so a test counts only the transactions of its own
    // commit.
    fault.transactions = 0;
  }

  // Puts a running core into the record without a start in the runtime's call list. The tests
  // count on that: after connecting, "start a" in the list is the commit's own start. The settings
  // are those of this moment, so connect before taking the checkpoint or the "before" values.
  void connect(const TovraServer& s) {
    const TovraSettings settings = state->data.copy().settings;
    app.runtime.simulate_running(*state, s, settings);
  }
  // A copy of the checkpoint fields; edits to it reach the record only through commit().
  StateCheckpoint staged() const { return state->data.with([](const AppStateData& d) { return checkpoint_state(d); }); }
  // The arguments choose what happens to a running connection. Without a kept id it is stopped;
  // with keep "a" and no restart it runs on; with keep "a" and restart it is started again on the
  // staged settings. The hwid is separate from the checkpoint and is staged only when given.
  Result<AppSnapshot> commit(const StateCheckpoint& s, std::optional<std::string> keep = std::nullopt,
                             bool restart = false, std::optional<std::string> hwid = std::nullopt) {
    return commit_staged_state(app.handle, *state, s, keep, restart, hwid);
  }

  Observed observed() const {
    return state->data.with([](const AppStateData& d) {
      return Observed{d.subscription,     d.settings,   d.servers,          d.selected_server_id,
                      d.active_server_id, d.running_connection_settings, d.last_error, d.wants_connection,
                      d.connecting,       d.core_process, d.connection_generation};
    });
  }
  // The raw bytes, for tests where the files must not have been rewritten at all: even a rewrite
  // of the same values would show here. Where a rollback may write again, decoded() is compared
  // instead.
  Bytes bytes() const { return test::state_bytes(state->paths); }
  Decoded decoded() const {
    const AppPaths& p = state->paths;
    // Turns a parse result into an optional, so that two Decoded values can be compared with ==.
    auto as_opt = [](auto r) { return r ? std::optional(*r) : std::nullopt; };
    return Decoded{as_opt(parse_settings_json(test::read_all(p.settings_file))),
                   as_opt(parse_servers_json(test::read_all(p.servers_file))),
                   as_opt(parse_subscription_meta_json(test::read_all(p.subscription_file))),
                   test::read_all(p.hwid_file), fs::exists(p.transaction_journal_file)};
  }

  test::FakeApp app;
  JournalFault fault;
  // Declared after fault, so it is destroyed first and its hook never outlives the object it
  // calls.
  std::unique_ptr<TovraAppState> state;
};

class StagedCommit : public testing::Test {
 protected:
  // A name gives each case its own folder, so cases run in one loop do not see each other's files.
  std::unique_ptr<Bench> bench(const std::string& name = "data") { return std::make_unique<Bench>(dir / name); }

  test::TempDir dir;
  // Built from dir, so it must stay declared after it.
  test::ScopedConfigHome home{dir / "config-home"};
};

// A staged change of every record the commit installs.
void stage_changes(StateCheckpoint& s) {
  s.settings.theme = "frost";
  // Moves only the checkpoint's own selection; settings.selected_server_id still says a. A test
  // below expects b in settings.json, so the commit has to bring the two into line.
  s.selected_server_id = "b";
  std::vector<TovraServer> servers = s.servers.to_vector();
  servers.push_back(server("c"));
  s.servers = std::move(servers);
  s.subscription.title = "New title";
}

// Changes every checkpoint field and several others after saving, then restores. The first group
// must come back and the second must keep its later values, which shows both what a checkpoint
// holds and what it leaves alone.
TEST(Checkpoint, RestoreReplacesExactlyTheCheckpointFields) {
  AppStateData d = initial_runtime_state();
  d.servers = {server("a")};
  d.selected_server_id = "a";
  d.active_server_id = "a";
  d.running_connection_settings = "old-running";
  d.wants_connection = true;
  d.subscription.title = "Old";
  const StateCheckpoint saved = checkpoint_state(d);

  d.servers = {};
  d.settings.theme = "frost";
  d.selected_server_id.reset();
  d.active_server_id = "b";
  d.running_connection_settings.reset();
  d.wants_connection = false;
  d.subscription.title = "New";
  d.last_error = "kept error";
  d.connecting = true;
  d.upload_bytes = 77;
  d.reconnect_attempts = 3;
  d.connection_generation = 9;
  // A restore does not bring a process back: the record keeps process 42 while active_server_id
  // returns to a. Code that restores after a failed restart therefore has to deal with the runtime
  // itself.
  d.core_process = ChildProcessRecord{42, "sing-box", 5};
  restore_checkpoint(saved, d);

  EXPECT_EQ(d.servers, std::vector<TovraServer>{server("a")});
  EXPECT_EQ(d.settings, default_settings());
  EXPECT_EQ(d.selected_server_id, "a");
  EXPECT_EQ(d.active_server_id, "a");
  EXPECT_EQ(d.running_connection_settings, "old-running");
  EXPECT_TRUE(d.wants_connection);
  EXPECT_EQ(d.subscription.title, "Old");
  // Not part of a checkpoint: as they were at restore time.
  EXPECT_EQ(d.last_error, "kept error");
  EXPECT_TRUE(d.connecting);
  EXPECT_EQ(d.upload_bytes, 77u);
  EXPECT_EQ(d.reconnect_attempts, 3u);
  EXPECT_EQ(d.connection_generation, 9u);
  EXPECT_EQ(d.core_process, (ChildProcessRecord{42, "sing-box", 5}));
}

TEST_F(StagedCommit, WithoutConnectionInstallsPersistsAndAnswersWithSnapshot) {
  auto b = bench();
  StateCheckpoint s = b->staged();
  stage_changes(s);
  s.wants_connection = true;
  auto snapshot = b->commit(s);
  ASSERT_TRUE(snapshot) << snapshot.error().message;

  EXPECT_EQ(snapshot->selected_server_id, "b");
  EXPECT_EQ(snapshot->settings.theme, "frost");
  EXPECT_EQ(snapshot->servers.size(), 3u);
  // The exact order matters here. With no core in the record there is neither a teardown nor a
  // start, only the cache refresh and then the snapshot's calls.
  std::vector<std::string> calls = {"refresh_fastest_cache_key"};
  calls.insert(calls.end(), kSnapshotCalls.begin(), kSnapshotCalls.end());
  EXPECT_EQ(b->app.runtime.calls(), calls);
  // The staged launch_at_login equals the current one, so the system switch is not called.
  EXPECT_TRUE(b->app.launch_at_login.calls().empty());

  const Observed now = b->observed();
  EXPECT_EQ(now.selected, "b");
  EXPECT_EQ(now.servers, s.servers);
  EXPECT_EQ(now.subscription.title, "New title");
  EXPECT_TRUE(now.wants) << "without a runtime the staged wish is taken";
  EXPECT_FALSE(now.active);

  const Decoded files = b->decoded();
  ASSERT_TRUE(files.settings && files.servers && files.subscription);
  EXPECT_EQ(files.settings->theme, "frost");
  EXPECT_EQ(files.settings->selected_server_id, "b");
  EXPECT_EQ(*files.servers, s.servers);
  EXPECT_EQ(files.subscription->title, "New title");
  EXPECT_FALSE(files.journal);
}

// Each case must be turned down before the first side effect: the record, the file bytes and both
// call lists are compared with their values from before the commit.
TEST_F(StagedCommit, RefusedStagedStateChangesNothing) {
  struct Case {
    std::string name;
    std::function<void(StateCheckpoint&)> edit;
    bool connected = false;
    std::optional<std::string> keep;
    bool restart = false;
    std::optional<std::string> hwid;
    std::string error;
  };
  const std::string no_provider = "selected server has no provider routing data for this profile";
  const std::string fake_dns = "FakeDNS requires TUN mode with DNS hijacking";
  const std::vector<Case> cases = {
      {"invalid settings", [](StateCheckpoint& s) { s.settings.connection_mode = "bogus"; }, false, {}, false, {},
       "unsupported connection mode: bogus"},
      {"selected id not staged", [](StateCheckpoint& s) { s.selected_server_id = "zzz"; }, false, {}, false, {},
       "selected server is missing from the staged server pool"},
      {"kept id not staged", [](StateCheckpoint&) {}, true, "zzz", true, {},
       "selected server is missing from the staged server pool"},
      {"provider routing without data",
       [](StateCheckpoint& s) {
         s.settings.provider_route = true;
         s.settings.routing_profile = "provider";
       },
       false, {}, false, {}, no_provider},
      {"fake dns in proxy mode, no server",
       [](StateCheckpoint& s) {
         // With no server selected there is no engine to ask, so the general settings check
         // answers, with the longer text that names DNS hijacking. The same settings with a
         // selected get the engine's shorter text, as a later case shows.
         s.selected_server_id.reset();
         s.settings.fake_dns = true;
         s.settings.connection_mode = "proxy";
       },
       false, {}, false, {}, fake_dns},
      {"fake dns without hijacking, no server",
       [](StateCheckpoint& s) {
         s.selected_server_id.reset();
         s.settings.fake_dns = true;
         s.settings.dns_hijack = false;
       },
       false, {}, false, {}, fake_dns},
      {"engine refuses the target server",
       [](StateCheckpoint& s) {
         s.settings.fake_dns = true;
         s.settings.connection_mode = "proxy";
       },
       false, {}, false, {}, "FakeDNS requires TUN mode"},
      {"hwid of 257 bytes", [](StateCheckpoint& s) { s.settings.launch_at_login = true; }, false, {}, false,
       std::string(257, 'h'), "backup HWID is invalid"},
      {"hwid with a tab", [](StateCheckpoint&) {}, false, {}, false, "ab\tcd", "backup HWID is invalid"},
      {"hwid with a C1 control", [](StateCheckpoint&) {}, false, {}, false, "ab\xC2\x85", "backup HWID is invalid"},
      {"empty hwid", [](StateCheckpoint&) {}, false, {}, false, "", "backup HWID is invalid"},
      {"restart without a server to carry it", [](StateCheckpoint& s) { s.settings.dns_primary = "9.9.9.9"; }, true,
       {}, true, {}, "the staged state has no server that can replace the active connection"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto b = bench("case" + std::to_string(i));
    if (c.connected) b->connect(server("a"));
    // Taken after connecting, so the cases with a connection also prove that the running core and
    // its generation are left alone.
    const Observed before = b->observed();
    const Bytes files = b->bytes();
    StateCheckpoint s = b->staged();
    c.edit(s);

    auto result = b->commit(s, c.keep, c.restart, c.hwid);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.error);
    EXPECT_EQ(b->observed(), before);
    EXPECT_EQ(b->bytes(), files);
    EXPECT_TRUE(b->app.runtime.calls().empty());
    // The case with the 257-byte hwid also stages launch_at_login, so this shows that the hwid is
    // checked before the system switch is touched.
    EXPECT_TRUE(b->app.launch_at_login.calls().empty());
  }
}

// An AmneziaWG server selected in one mode or the other (a selection asks no
// engine): a commit is refused for the engine's rules only where it changes
// the answer; what the state already had is the connect's to refuse.
TEST_F(StagedCommit, TheEngineAnswersOnlyForWhatTheCommitChanges) {
  TovraServer awg = server("w");
  awg.protocol = "amneziawg";
  // The raw outbound is replaced along with the protocol, so that both name the same kind of
  // server.
  awg.raw = json::Value(json::Object{{"type", "amneziawg"}});
  const std::string proxy_refused = msg::awg_unsupported("Proxy mode; use TUN mode");
  struct Case {
    std::string name;
    const char* mode;  // of the state before the commit
    std::function<void(StateCheckpoint&)> edit;
    std::string error;  // empty: committed
  };
  const std::vector<Case> cases = {
      {"theme", "proxy", [](StateCheckpoint& s) { s.settings.theme = "frost"; }, ""},
      {"preset",
       "proxy",
       [](StateCheckpoint& s) {
         // In Proxy mode the engine already refuses this server, so the preset brings no new
         // refusal and is committed. The last case makes the same two edits in TUN mode, where the
         // server was acceptable before, and is refused.
         s.settings.routing_profile = "streaming";
         s.settings.bypass_lan = true;
       },
       ""},
      {"refresh with the server renamed",
       "proxy",
       [](StateCheckpoint& s) {
         std::vector<TovraServer> servers = s.servers.to_vector();
         // The front entry is the selected server w. A new name does not count as a change the
         // engine has to answer for.
         servers.front().name = "renamed";
         servers.push_back(server("c"));
         s.servers = std::move(servers);
         s.subscription.title = "New title";
       },
       ""},
      {"restore of the same state", "proxy", [](StateCheckpoint&) {}, ""},
      {"to TUN mode", "proxy", [](StateCheckpoint& s) { s.settings.connection_mode = "tun"; }, ""},
      {"to Proxy mode", "tun", [](StateCheckpoint& s) { s.settings.connection_mode = "proxy"; }, proxy_refused},
      {"the engine's DNS setting", "tun", [](StateCheckpoint& s) { s.settings.dns_primary = "9.9.9.9"; },
       msg::awg_unsupported("custom DNS or IP-family policy")},
      {"a preset the engine cannot route", "tun",
       [](StateCheckpoint& s) {
         s.settings.routing_profile = "streaming";
         s.settings.bypass_lan = true;
       },
       msg::awg_unsupported("non-global routing profiles")},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto b = bench("case" + std::to_string(i));
    // Changes only the record in memory; the files still hold servers a and b from the setup. It
    // comes before the "before" values and the checkpoint, so both start from the AmneziaWG
    // selection.
    b->state->data.with([&](AppStateData& d) {
      d.servers = {awg, server("a")};
      d.selected_server_id = "w";
      d.settings.selected_server_id = "w";
      d.settings.connection_mode = c.mode;
    });
    const Observed before = b->observed();
    StateCheckpoint s = b->staged();
    c.edit(s);
    auto result = b->commit(s);
    // One comparison covers both outcomes: success gives an empty text, and an unexpected refusal
    // shows its message.
    EXPECT_EQ(result ? std::string() : result.error().message, c.error);
    if (result) {
      EXPECT_EQ(b->observed().settings, s.settings);
    } else {
      EXPECT_EQ(b->observed(), before);
    }
  }
}

TEST_F(StagedCommit, StoresAStagedHwidOf256Bytes) {
  auto b = bench();
  // The longest identifier accepted; the refusal table above has the same text with one byte more.
  const std::string hwid(256, 'h');
  auto snapshot = b->commit(b->staged(), std::nullopt, false, hwid);
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  EXPECT_EQ(test::read_all(b->state->paths.hwid_file), hwid);
  EXPECT_EQ(snapshot->hwid, hwid);
}

TEST_F(StagedCommit, KeptConnectionRunsOnUntouched) {
  for (const bool had_running_text : {true, false}) {
    SCOPED_TRACE(had_running_text ? "running text recorded" : "no running text recorded");
    auto b = bench(had_running_text ? "with" : "without");
    b->connect(server("a"));
    // A running connection may have no recorded settings text. The commit must then fill it in
    // from the settings held before the commit, which is what the check on now.running asks in
    // both rounds.
    if (!had_running_text) b->state->data.with([](AppStateData& d) { d.running_connection_settings.reset(); });
    const Observed before = b->observed();
    StateCheckpoint s = b->staged();
    s.settings.theme = "frost";
    s.wants_connection = false;

    auto snapshot = b->commit(s, "a", false);
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    EXPECT_TRUE(snapshot->connected);
    const Observed now = b->observed();
    EXPECT_EQ(now.core, before.core);
    EXPECT_EQ(now.generation, before.generation);
    EXPECT_EQ(now.active, "a");
    EXPECT_TRUE(now.wants) << "a running connection is wanted whatever was staged";
    EXPECT_EQ(now.running, connection_settings_json(before.settings));
    for (const std::string& call : b->app.runtime.calls()) {
      // rfind with position 0 matches only at the front, so this rules out a start of any server,
      // not just a.
      EXPECT_NE(call.rfind("start", 0), 0u) << call;
      EXPECT_NE(call, "teardown");
    }
  }
}

TEST_F(StagedCommit, ConnectionWithoutKeptServerIsStopped) {
  auto b = bench();
  b->connect(server("a"));
  const Observed before = b->observed();
  StateCheckpoint s = b->staged();
  // The server the connection runs on is no longer in the staged pool, and no kept id is passed,
  // so the connection has to end.
  s.servers = {server("c")};
  s.selected_server_id = "c";
  s.wants_connection = false;

  auto snapshot = b->commit(s, std::nullopt, false);
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  EXPECT_FALSE(snapshot->connected);
  const auto calls = b->app.runtime.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "teardown");
  const auto teardowns = b->app.runtime.teardowns();
  ASSERT_EQ(teardowns.size(), 1u);
  // The teardown gets the process recorded before the commit, although the record no longer holds
  // it afterwards.
  EXPECT_EQ(teardowns[0].core_process, before.core);
  EXPECT_TRUE(teardowns[0].cleanup_stale_cores);
  const Observed now = b->observed();
  EXPECT_FALSE(now.core);
  EXPECT_FALSE(now.active);
  EXPECT_FALSE(now.running);
  EXPECT_FALSE(now.wants);
  // Stopping moves the generation by exactly one, while a kept connection leaves it as it was.
  EXPECT_EQ(now.generation, before.generation + 1);
}

TEST_F(StagedCommit, RestartRunsTheStagedSettingsBeforePersisting) {
  auto b = bench();
  b->connect(server("a"));
  const Observed before = b->observed();
  std::vector<std::string> calls_at_write;
  // Copies the call list at the moment the journal is written. Finding only "start a" in it proves
  // that the new runtime was up before any state file was replaced.
  b->fault.on_journal_written = [&](int) { calls_at_write = b->app.runtime.calls(); };
  StateCheckpoint s = b->staged();
  s.settings.dns_primary = "9.9.9.9";

  auto snapshot = b->commit(s, "a", true);
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  EXPECT_EQ(calls_at_write, std::vector<std::string>{"start a"});
  const auto starts = b->app.runtime.starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].settings.dns_primary, "9.9.9.9");
  const Observed now = b->observed();
  EXPECT_NE(now.core, before.core);
  EXPECT_EQ(now.active, "a");
  EXPECT_FALSE(now.connecting);
  EXPECT_EQ(now.running, connection_settings_json(s.settings));
  EXPECT_EQ(b->decoded().settings->dns_primary, "9.9.9.9");
}

// The record after a rollback to the connected state of before: the old
// values, a connection on a with the old settings, and the error.
void expect_rolled_back_connected(const Observed& now, const Observed& before, const std::string& error) {
  EXPECT_EQ(now.settings, before.settings);
  EXPECT_EQ(now.servers, before.servers);
  EXPECT_EQ(now.subscription, before.subscription);
  EXPECT_EQ(now.selected, before.selected);
  EXPECT_EQ(now.active, "a");
  EXPECT_EQ(now.running, connection_settings_json(before.settings));
  EXPECT_TRUE(now.wants);
  EXPECT_FALSE(now.connecting);
  EXPECT_TRUE(now.core);
  EXPECT_EQ(now.last_error, error);
}

TEST_F(StagedCommit, FailedRestartRollsBackToThePreviousConnection) {
  const std::string e = "sing-box exited during start";
  struct Case {
    Kind kind;
    std::vector<std::string> calls;
    // Ids count up from 1001, the simulated connection. A failure before any change keeps 1001. A
    // failure after the old core went down needs a new start, 1002. A failed start that leaves its
    // own runtime has used 1002, which is torn down, so the restored connection is 1003.
    std::int64_t final_pid;
  };
  const std::vector<Case> cases = {
      {Kind::FailBeforeChange, {"start a", "core_status"}, 1001},
      {Kind::FailAfterTeardown, {"start a", "core_status", "start a"}, 1002},
      {Kind::FailLeavingNewRuntime, {"start a", "teardown", "start a"}, 1003},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    auto b = bench("kind" + std::to_string(static_cast<int>(c.kind)));
    b->connect(server("a"));
    const Observed before = b->observed();
    const Decoded files = b->decoded();
    // Only the next start takes this outcome; the rollback's start finds the queue empty and
    // succeeds.
    b->app.runtime.queue_start(StartOutcome::failure(e, c.kind));
    StateCheckpoint s = b->staged();
    s.settings.dns_primary = "9.9.9.9";
    s.subscription.title = "New title";

    auto result = b->commit(s, "a", true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, e + "; rollback succeeded and the previous connection was restored");
    EXPECT_EQ(b->app.runtime.calls(), c.calls);
    const auto starts = b->app.runtime.starts();
    // Begins at 1 because the first start is the failed one with the staged settings. Each later
    // start must use the old settings.
    for (std::size_t i = 1; i < starts.size(); ++i) EXPECT_EQ(starts[i].settings, before.settings);
    if (c.kind == Kind::FailLeavingNewRuntime) {
      ASSERT_EQ(b->app.runtime.teardowns().size(), 1u);
      EXPECT_EQ(b->app.runtime.teardowns()[0].core_process->pid, 1002) << "the new runtime goes down";
    }
    const Observed now = b->observed();
    expect_rolled_back_connected(now, before, e);
    EXPECT_EQ(now.core->pid, c.final_pid);
    EXPECT_EQ(b->decoded(), files);
  }
}

TEST_F(StagedCommit, RestartOfThePreviousConnectionCanFailToo) {
  const std::string e = "sing-box exited during start";
  struct Case {
    std::string name;
    // The server of the connection before the commit. "gone" is not in the pool of a and b, so the
    // rollback cannot look it up, although the commit itself keeps the valid id a.
    TovraServer running_on;
    // Taken in order: the first is for the staged start, the second for the attempt to restore the
    // old connection.
    std::vector<StartOutcome> outcomes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"previous start fails",
       server("a"),
       {StartOutcome::failure(e, Kind::FailAfterTeardown), StartOutcome::failure("port 2080 is busy")},
       e + "; rollback failed: port 2080 is busy"},
      {"previous server is gone",
       server("gone"),
       {StartOutcome::failure(e, Kind::FailAfterTeardown)},
       e + "; rollback failed: previous active server is unavailable"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto b = bench("case" + std::to_string(i));
    b->connect(c.running_on);
    const Bytes files = b->bytes();
    for (const StartOutcome& o : c.outcomes) b->app.runtime.queue_start(o);
    StateCheckpoint s = b->staged();
    s.settings.dns_primary = "9.9.9.9";

    auto result = b->commit(s, "a", true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.error);
    const Observed now = b->observed();
    // With neither connection running, the record must not claim or want one. The settings are
    // still put back, as the DNS check below shows.
    EXPECT_FALSE(now.wants);
    EXPECT_FALSE(now.connecting);
    EXPECT_FALSE(now.active);
    EXPECT_FALSE(now.running);
    EXPECT_EQ(now.last_error, c.error);
    EXPECT_EQ(now.settings.dns_primary, default_settings().dns_primary);
    EXPECT_EQ(b->bytes(), files) << "nothing is persisted after a failed restart";
  }
}

TEST_F(StagedCommit, FailedLaunchAtLoginRollsBack) {
  const std::string e = "launch-at-login update failed: access denied";
  for (const bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "connected, restarted" : "no connection");
    auto b = bench(connected ? "connected" : "idle");
    if (connected) b->connect(server("a"));
    const Observed before = b->observed();
    const Decoded files = b->decoded();
    b->app.launch_at_login.fail_next("access denied");
    StateCheckpoint s = b->staged();
    stage_changes(s);
    s.settings.launch_at_login = true;
    if (connected) s.settings.dns_primary = "9.9.9.9";

    auto result = connected ? b->commit(s, "a", true) : b->commit(s);
    ASSERT_FALSE(result);
    // The switch that failed is not switched back: there is one call with true and no call with
    // false. When a later step fails, the undo does appear, as the journal step test shows.
    EXPECT_EQ(b->app.launch_at_login.calls(), std::vector<bool>{true});
    EXPECT_EQ(b->decoded(), files);
    if (connected) {
      EXPECT_EQ(result.error().message, e + "; rollback succeeded and the previous connection was restored");
      // The restart came before the launch-at-login change, so undoing it takes the new runtime
      // down and starts a again on the old settings.
      EXPECT_EQ(b->app.runtime.calls(), (std::vector<std::string>{"start a", "teardown", "start a"}));
      expect_rolled_back_connected(b->observed(), before, e);
    } else {
      EXPECT_EQ(result.error().message, e + "; rollback succeeded");
      EXPECT_TRUE(b->app.runtime.calls().empty());
      // Everything but the error must match, the generation included: a rollback without a
      // connection does not move it.
      Observed expected = before;
      expected.last_error = e;
      EXPECT_EQ(b->observed(), expected);
    }
  }
}

TEST_F(StagedCommit, FailedWriteAtEachJournalStepLeavesTheOldState) {
  // Settings, servers, subscription and the hwid: four files.
  std::vector<std::pair<JournalStep, std::size_t>> steps = {{JournalStep::JournalWritten, 0}};
  // FileWritten carries the index of the file, 0 to 3; FilesWritten carries the number of files,
  // 4. A fifth state file would need both numbers changed.
  for (std::size_t i = 0; i < 4; ++i) steps.emplace_back(JournalStep::FileWritten, i);
  steps.emplace_back(JournalStep::FilesWritten, 4);
  // Two rollbacks are reported in turn. The "durable" one is the transaction putting the files
  // back; the text added in the check below is the commit putting the record and the
  // launch-at-login switch back.
  const std::string e = "transaction commit failed: " + std::string(kInjected) + "; durable rollback succeeded";

  for (const auto& [step, index] : steps) {
    SCOPED_TRACE(testing::Message() << "step " << static_cast<int>(step) << " index " << index);
    auto b = bench("step" + std::to_string(static_cast<int>(step)) + "-" + std::to_string(index));
    const Observed before = b->observed();
    const Bytes bytes_before = b->bytes();
    const Decoded files_before = b->decoded();
    b->fault.fail_at = std::pair{step, index};
    StateCheckpoint s = b->staged();
    stage_changes(s);
    s.settings.launch_at_login = true;

    // The new hwid is what makes the fourth file part of the transaction; stage_changes covers the
    // other three.
    auto result = b->commit(s, std::nullopt, false, std::string("new-hwid"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, e + "; rollback succeeded");
    // The failed transaction put the old bytes back, so the rollback's own
    // persist finds every file as it last wrote it and writes nothing.
    EXPECT_EQ(b->fault.transactions, 1);
    EXPECT_EQ(b->bytes(), bytes_before);
    EXPECT_EQ(b->decoded(), files_before);
    EXPECT_EQ(test::read_all(b->state->paths.hwid_file), "old-hwid");
    Observed expected = before;
    expected.last_error = e;
    EXPECT_EQ(b->observed(), expected);
    // Switched on before the files were written and off again in the rollback, so the system
    // agrees with the old settings.
    EXPECT_EQ(b->app.launch_at_login.calls(), (std::vector<bool>{true, false}));
    EXPECT_TRUE(b->app.runtime.calls().empty());
  }
}

TEST_F(StagedCommit, FailedPersistAfterRestartTakesTheNewRuntimeDown) {
  auto b = bench();
  b->connect(server("a"));
  const Observed before = b->observed();
  const Decoded files = b->decoded();
  // Only settings.json changes, so it is the one file written.
  b->fault.fail_at = std::pair{JournalStep::FileWritten, std::size_t{0}};
  StateCheckpoint s = b->staged();
  s.settings.dns_primary = "9.9.9.9";

  auto result = b->commit(s, "a", true);
  ASSERT_FALSE(result);
  const std::string e = "transaction commit failed: " + std::string(kInjected) + "; durable rollback succeeded";
  EXPECT_EQ(result.error().message, e + "; rollback succeeded and the previous connection was restored");
  // The first start is the commit's own and succeeds. The failed write then forces the teardown
  // and the second start, since the files and the runtime must end on the same settings.
  EXPECT_EQ(b->app.runtime.calls(), (std::vector<std::string>{"start a", "teardown", "start a"}));
  const auto teardowns = b->app.runtime.teardowns();
  ASSERT_EQ(teardowns.size(), 1u);
  ASSERT_TRUE(teardowns[0].core_process);
  EXPECT_EQ(teardowns[0].core_process->pid, 1002) << "the runtime with the staged settings";
  const auto starts = b->app.runtime.starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].settings.dns_primary, "9.9.9.9");
  // Compared as a whole, so that no staged setting slips into the restored connection.
  EXPECT_EQ(starts[1].settings, before.settings);
  expect_rolled_back_connected(b->observed(), before, e);
  EXPECT_EQ(b->decoded(), files);
}

}  // namespace
}  // namespace tovra::state
