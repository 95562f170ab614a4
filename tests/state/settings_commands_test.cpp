/*
 * Runs save_settings and select_server against a state held both in memory and in files under a
 * temporary directory. Each test builds a Bench, which first persists a state with two servers,
 * then runs a command and compares the reply with the memory copy, the files, the log or the calls
 * to the fake runtime. A hook called at the journal steps of a commit lets a test observe the
 * order of events or make the commit fail midway. The state must therefore be set up and the hook
 * installed before the command runs.
 */
#include "desktop/state/store/settings_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "common/json/reader.h"
#include "common/text/path_text.h"
#include "desktop/log/app_log.h"
#include "desktop/state/records/messages.h"
#include "desktop/state/records/settings_migration.h"
#include "desktop/state/store/connection_settings.h"
#include "desktop/state/store/operation_guard.h"
#include "desktop/state/store/state_transaction.h"
#include "tests/support/fake_runtime.h"
#include "tests/support/protect_env.h"
#include "tests/support/records.h"
#include "tests/support/temp_dir.h"

namespace tovra::state {
namespace {

namespace fs = std::filesystem;

// A server counts as available only with a ping below 9999: 120 gives true, while 9999 or no ping
// gives false. The && keeps an empty optional from being dereferenced.
TovraServer server(const std::string& id, std::optional<std::uint64_t> ping) {
  TovraServer s = test::server(id);
  s.ping = ping;
  s.available = ping && *ping < 9999;
  return s;
}

// Servers a (ping 120) and b (unreachable), a selected, fastest selection
// on; the same state on disk.
struct Bench {
  explicit Bench(const fs::path& base) {
    AppStateData d = initial_runtime_state();
    d.servers = {server("a", 120), server("b", 9999)};
    d.selected_server_id = "a";
    d.settings.selected_server_id = "a";
    fs::create_directories(base / "logs");
    // The callback looks up on_step at each call, so a test can install its hook after
    // construction, and with no hook every step succeeds, which lets the first persist below go
    // through. It captures this, so a Bench must not be moved or copied once built; the fixture
    // hands it out by unique_ptr.
    state = std::make_unique<TovraAppState>(AppPaths::under(base), std::move(d),
                                            [this](JournalStep s, std::size_t i) -> Status {
                                              return on_step ? on_step(s, i) : ok();
                                            });
    // The ASSERT macros return from the function and so cannot be used in a constructor. A failed
    // first write is reported here, but the test goes on.
    EXPECT_TRUE(persist_state_transaction(*state, std::string("hwid-1")));
  }

  // Puts the state into a running connection to the first server, a, with the current settings.
  // The tests rely on this not being counted in starts(), so that whatever they find there was
  // started by the command under test.
  void connect() {
    const AppStateData d = state->data.copy();
    app.runtime.simulate_running(*state, d.servers[0], d.settings);
  }
  TovraSettings settings() const { return state->data.copy().settings; }
  std::map<std::string, std::string> bytes() const { return test::state_bytes(state->paths); }
  std::string log() const { return test::read_all(state->paths.logs_dir / std::string(log::kAppLogFileName)); }
  // The parse result is dereferenced unchecked, so the file must hold valid settings at this
  // point. While a file is damaged on purpose, the tests compare its bytes instead.
  TovraSettings stored_settings() const { return *parse_settings_json(test::read_all(state->paths.settings_file)); }
  std::vector<TovraServer> stored_servers() const {
    return *parse_servers_json(test::read_all(state->paths.servers_file));
  }

  // Members are destroyed in reverse order, so state goes first, while the app and the on_step its
  // callback reads still exist.
  test::FakeApp app;
  std::function<Status(JournalStep, std::size_t)> on_step;
  std::unique_ptr<TovraAppState> state;
};

class SettingsCommands : public testing::Test {
 protected:
  std::unique_ptr<Bench> bench(const std::string& name = "data") { return std::make_unique<Bench>(dir / name); }

  test::TempDir dir;
  // Must stay below dir: its path is built from dir, and members are initialised in the order they
  // are declared.
  test::ScopedConfigHome home{dir / "config-home"};
};

TEST_F(SettingsCommands, BothRefuseWhileShuttingDown) {
  const std::vector<std::pair<std::string, std::function<Result<AppSnapshot>(Bench&)>>> commands = {
      {"save_settings",
       [](Bench& b) {
         TovraSettings s = b.settings();
         s.theme = "frost";
         return save_settings(b.app.handle, *b.state, s);
       }},
      {"select_server", [](Bench& b) { return select_server(b.app.handle, *b.state, "b"); }},
  };
  for (const auto& [name, run] : commands) {
    SCOPED_TRACE(name);
    auto b = bench(name);
    // Set after the bench has persisted its state and before the file bytes are taken, so a
    // difference found later can only come from the refused command.
    b->state->shutdown_started = true;
    const auto files = b->bytes();
    const AppStateData before = b->state->data.copy();
    auto result = run(*b);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, kShutdownInProgress);
    EXPECT_EQ(b->bytes(), files);
    const AppStateData now = b->state->data.copy();
    EXPECT_EQ(now.settings, before.settings);
    EXPECT_EQ(now.selected_server_id, before.selected_server_id);
    EXPECT_TRUE(b->app.runtime.calls().empty());
    EXPECT_EQ(b->log().find(name), std::string::npos) << "the body did not run";
    // A refused command must not stay counted at the operation lock.
    EXPECT_EQ(b->state->operation_lock.contenders(), 0u);
  }
}

TEST_F(SettingsCommands, TheSettingsVersionMovesWithEveryChangeOfTheSettingsAndOnlyThen) {
  struct Case {
    std::string name;
    // The version passed in is the one read just before the run. Only the two one-key cases use
    // it, as part of their SettingsEdits.
    std::function<Result<AppSnapshot>(Bench&, std::uint64_t version)> run;
    bool moves;
  };
  const std::vector<Case> cases = {
      {"whole record as it is",
       [](Bench& b, std::uint64_t) { return save_settings(b.app.handle, *b.state, b.settings()); }, false},
      {"whole record changed",
       [](Bench& b, std::uint64_t) {
         TovraSettings s = b.settings();
         s.theme = "frost";
         return save_settings(b.app.handle, *b.state, s);
       },
       true},
      {"one key changed",
       [](Bench& b, std::uint64_t v) {
         return save_settings(b.app.handle, *b.state, SettingsEdits{v, json::Object{{"theme", "frost"}}});
       },
       true},
      {"one key given its own value",
       [](Bench& b, std::uint64_t v) {
         return save_settings(b.app.handle, *b.state, SettingsEdits{v, json::Object{{"theme", b.settings().theme}}});
       },
       false},
      {"selection", [](Bench& b, std::uint64_t) { return select_server(b.app.handle, *b.state, "b"); }, true},
      // A change that no save made, as the connect flow's own.
      {"changed in place",
       [](Bench& b, std::uint64_t) -> Result<AppSnapshot> {
         // Goes past both commands, so a version that was counted up only inside save_settings or
         // select_server would fail this case.
         b.state->data.with([](AppStateData& d) { d.settings.fastest_enabled = false; });
         return build_snapshot(b.app.handle, *b.state);
       },
       true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto b = bench("case" + std::to_string(i));
    // As loaded from a file a save wrote: a save of them as they are is no change.
    b->state->data.with([](AppStateData& d) { normalize_settings(d.settings); });
    const std::uint64_t before = build_snapshot(b->app.handle, *b->state).settings_version;
    // Two readings in a row must agree, otherwise a higher version further down could not be put
    // down to the command.
    ASSERT_EQ(build_snapshot(b->app.handle, *b->state).settings_version, before) << "reading moved it";
    auto after = c.run(*b, before);
    ASSERT_TRUE(after) << after.error().message;
    if (c.moves) {
      // Asks for a greater version, not for exactly one more: how far a single change moves it is
      // left open.
      EXPECT_GT(after->settings_version, before);
    } else {
      EXPECT_EQ(after->settings_version, before);
    }
    // The version in the reply must be the one a fresh snapshot gives, so a caller can base its
    // next edits on the reply without reading again.
    EXPECT_EQ(build_snapshot(b->app.handle, *b->state).settings_version, after->settings_version);
  }
}

TEST_F(SettingsCommands, SaveSettingsClearsPingsOnlyWhenTheProbeRulesChange) {
  struct Case {
    std::string name;
    std::function<void(TovraSettings&)> edit;
    bool clears;
  };
  const std::vector<Case> cases = {
      {"ping timeout", [](TovraSettings& s) { s.ping_timeout_ms = 3000; }, true},
      {"ping method", [](TovraSettings& s) { s.ping_method = "http_head"; }, true},
      {"ping test url", [](TovraSettings& s) { s.ping_test_url = "https://probe.example.com/204"; }, true},
      {"health check url", [](TovraSettings& s) { s.health_check_url = "https://ip.example.com/"; }, true},
      {"theme only", [](TovraSettings& s) { s.theme = "frost"; }, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto b = bench("case" + std::to_string(i));
    // Taken before the save, as the cases that clear nothing are compared with these values server
    // by server.
    const std::vector<TovraServer> before = b->state->data.copy().servers;
    const std::string servers_file_before = test::read_all(b->state->paths.servers_file);
    TovraSettings s = b->settings();
    c.edit(s);
    auto snapshot = save_settings(b->app.handle, *b->state, s);
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    // Protection gives every write new bytes: equal bytes mean the file was
    // left alone.
    EXPECT_EQ(test::read_all(b->state->paths.servers_file) != servers_file_before, c.clears);
    // The reply and the stored file are checked alike, so a clearing that reached only one of them
    // fails.
    for (const std::vector<TovraServer>& servers : {snapshot->servers.to_vector(), b->stored_servers()}) {
      ASSERT_EQ(servers.size(), 2u);
      for (std::size_t k = 0; k < servers.size(); ++k) {
        // Clearing forgets the verdict along with the number. Server b goes from ping 9999 and
        // unavailable to no ping and available, since a result obtained under the old probe rules
        // says nothing under the new ones. With the theme case b keeps 9999 and stays unavailable.
        EXPECT_EQ(servers[k].ping, c.clears ? std::nullopt : before[k].ping) << servers[k].id;
        EXPECT_EQ(servers[k].available, c.clears ? true : before[k].available) << servers[k].id;
      }
    }
  }
}

TEST_F(SettingsCommands, SaveSettingsRestartsTheConnectionOnlyForConnectionSettings) {
  struct Case {
    std::string name;
    std::function<void(TovraSettings&)> edit;
    bool restarts;
  };
  const std::vector<Case> cases = {
      {"theme", [](TovraSettings& s) { s.theme = "frost"; }, false},
      {"dns_primary", [](TovraSettings& s) { s.dns_primary = "9.9.9.9"; }, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto b = bench("case" + std::to_string(i));
    b->connect();
    const auto core_before = b->state->data.copy().core_process;
    std::vector<std::string> calls_at_write;
    // Copies the runtime's calls as they stand when this save writes its journal. For dns_primary
    // the copy must already hold "start a"; a restart that came after the write would leave it
    // empty. The hook is installed after the bench's own first persist, which therefore leaves no
    // trace in it.
    b->on_step = [&](JournalStep step, std::size_t) -> Status {
      if (step == JournalStep::JournalWritten) calls_at_write = b->app.runtime.calls();
      return ok();
    };
    TovraSettings s = b->settings();
    c.edit(s);
    auto snapshot = save_settings(b->app.handle, *b->state, s);
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    EXPECT_TRUE(snapshot->connected);
    EXPECT_EQ(snapshot->active_server_id, "a");
    const AppStateData now = b->state->data.copy();
    // Holds for both cases: after a theme change too, where nothing restarts, the running
    // connection must count as matching the saved record.
    EXPECT_EQ(now.running_connection_settings, connection_settings_json(s));
    if (c.restarts) {
      EXPECT_EQ(calls_at_write, std::vector<std::string>{"start a"}) << "restarted before the state is persisted";
      ASSERT_EQ(b->app.runtime.starts().size(), 1u);
      EXPECT_EQ(b->app.runtime.starts()[0].settings.dns_primary, "9.9.9.9");
      EXPECT_NE(now.core_process, core_before);
    } else {
      EXPECT_TRUE(b->app.runtime.starts().empty());
      EXPECT_TRUE(b->app.runtime.teardowns().empty());
      // The same core process as before shows that the connection was kept, not replaced by an
      // equal one.
      EXPECT_EQ(now.core_process, core_before);
    }
  }
}

// LAN sharing's credentials answer to the floor when sharing is switched on
// or they change, not in a save that leaves them as they were.
TEST_F(SettingsCommands, SaveSettingsChecksTheLanPasswordWhenSharingStartsOrItsCredentialsChange) {
  const std::string kTooShort(msg::kLanPasswordTooShort);
  struct Case {
    const char* name;
    bool sharing_before;
    std::function<void(TovraSettings&)> edit;
    std::string refused;  // empty: saved
  };
  const std::vector<Case> cases = {
      {"sharing switched on with a weak password", false,
       [](TovraSettings& s) {
         s.allow_lan = true;
         s.socks_password = "hunter2";
       },
       kTooShort},
      {"the password made weak", true, [](TovraSettings& s) { s.socks_password = std::string(12, '*'); }, kTooShort},
      {"authentication switched off", true, [](TovraSettings& s) { s.socks_auth_required = false; },
       "sharing the proxy with the local network requires a username and password"},
      {"the user name changed", true, [](TovraSettings& s) { s.socks_username = "other"; }, ""},
      {"a theme", true, [](TovraSettings& s) { s.theme = "frost"; }, ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto b = bench("lan" + std::to_string(i));
    // The starting values go into memory directly and so meet no check themselves. The save that
    // follows compares the edited record with them, which is how it can tell sharing being
    // switched on from sharing that was on already.
    b->state->data.with([&](AppStateData& d) {
      d.settings.connection_mode = "proxy";
      d.settings.allow_lan = c.sharing_before;
      d.settings.socks_auth_required = true;
      d.settings.socks_username = "lan";
      d.settings.socks_password = "correct horse battery";
    });
    TovraSettings s = b->settings();
    c.edit(s);
    auto snapshot = save_settings(b->app.handle, *b->state, s);
    // A success is turned into an empty text, so one comparison covers both outcomes: a save that
    // should have been refused fails here as much as a wrong message does.
    EXPECT_EQ(snapshot ? std::string() : snapshot.error().message, c.refused);
    if (!c.refused.empty()) {
      EXPECT_EQ(b->settings().allow_lan, c.sharing_before);
    }
  }
}

TEST_F(SettingsCommands, SaveSettingsLogsTheReceivedValuesAndStoresTheNormalisedOnes) {
  struct Case {
    std::string subscription_url;
    std::string present;
  };
  // A URL made of blanks counts as absent, so three spaces are logged as false like the empty
  // text, while a real URL with blanks around it is logged as true.
  const std::vector<Case> cases = {{"   ", "false"}, {"", "false"}, {" https://sub.example.com/x ", "true"}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("subscription_url '" + c.subscription_url + "'");
    auto b = bench("case" + std::to_string(i));
    TovraSettings s = b->settings();
    s.theme = "FROST";
    s.connection_mode = "Proxy";
    s.subscription_url = c.subscription_url;
    auto snapshot = save_settings(b->app.handle, *b->state, s);
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    EXPECT_EQ(snapshot->settings.theme, "frost");
    EXPECT_EQ(b->stored_settings().connection_mode, "proxy");
    const std::string log = b->log();
    EXPECT_NE(log.find("save_settings start theme=FROST mode=Proxy route=global sub_url_present=" + c.present + "\n"),
              std::string::npos)
        << log;
    // The elapsed time differs from run to run, so this line is matched by a pattern. The bench is
    // not connected here, hence connected=false.
    EXPECT_TRUE(std::regex_search(log, std::regex("save_settings ok elapsed_ms=[0-9]+ connected=false servers=2\n")))
        << log;
  }
}

TEST_F(SettingsCommands, SaveSettingsRefusedByTheCommitChangesNothing) {
  auto b = bench();
  const auto files = b->bytes();
  const TovraSettings before = b->settings();
  TovraSettings s = before;
  // Trimming and lowering cannot turn this into a known mode, so it reaches the commit's check
  // still invalid and the message quotes it.
  s.connection_mode = "bogus";
  auto result = save_settings(b->app.handle, *b->state, s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "unsupported connection mode: bogus");
  EXPECT_EQ(b->settings(), before);
  // Comparing bytes also rules out a rewrite with the same content, since protected values come
  // out different with each write.
  EXPECT_EQ(b->bytes(), files);
  EXPECT_EQ(b->log().find("save_settings ok"), std::string::npos);
}

TEST_F(SettingsCommands, SaveSettingsNeverOverwritesAnUnreadableServerPool) {
  auto b = bench();
  // As start-up leaves it after servers.json and settings.json could not be read.
  test::write_all(b->state->paths.servers_file, "{not json");
  b->state->data.with([](AppStateData& d) {
    d.servers = {};
    d.selected_server_id.reset();
    d.settings = default_settings();
    // The first flag stands for the settings file and the second for the server pool. Saving the
    // settings may lift only the first: memory holds an empty pool here, and writing that out
    // would replace what is still in servers.json.
    d.overwrite_blocked = OverwriteBlocks{true, true, false};
  });
  TovraSettings s = default_settings();
  s.theme = "frost";
  auto snapshot = save_settings(b->app.handle, *b->state, s);
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  EXPECT_EQ(test::read_all(b->state->paths.servers_file), "{not json");
  EXPECT_EQ(b->stored_settings().theme, "frost");
  EXPECT_EQ(b->state->data.copy().overwrite_blocked, (OverwriteBlocks{false, true, false}));
}

TEST_F(SettingsCommands, SaveSettingsKeepsAProtectedSecretTheInterfaceSendsBackEmpty) {
  using Kept = std::optional<KeptProtectedValue> TovraSettings::*;
  using Field = std::string TovraSettings::*;
  struct Case {
    const char* key;
    Field field;
    Kept kept;
    // Decides which outcome is expected: an empty text must leave the stored secret as it is, any
    // other text must replace it.
    std::string typed;  // what the user entered; empty: left alone
  } cases[] = {
      {"socks_password", &TovraSettings::socks_password, &TovraSettings::kept_socks_password, ""},
      {"subscription_url", &TovraSettings::subscription_url, &TovraSettings::kept_subscription_url, ""},
      {"socks_password", &TovraSettings::socks_password, &TovraSettings::kept_socks_password, "typed-anew"},
      {"subscription_url", &TovraSettings::subscription_url, &TovraSettings::kept_subscription_url,
       "https://sub.example.org/new-token"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " typed=" + c.typed);
    auto b = bench("kept" + std::to_string(n++));
    // As start-up leaves a secret protected by another user: shown empty, kept as stored.
    const KeptProtectedValue kept{"dpapi:c3RvcmVkIGJ5IGFub3RoZXIgdXNlcg==", "not this user's"};
    b->state->data.with([&](AppStateData& d) { (d.settings.*c.kept) = kept; });

    // The interface sends the whole record back as it showed it.
    auto shown = read_settings_value(settings_to_value(b->settings()));
    ASSERT_TRUE(shown);
    TovraSettings sent = *shown;
    // The kept value does not survive the trip through the interface's form of the settings, so
    // the record sent back lacks it and the save has to take it from the state.
    ASSERT_EQ(sent.*c.kept, std::nullopt);
    sent.theme = "frost";
    sent.*c.field = c.typed;
    ASSERT_TRUE(save_settings(b->app.handle, *b->state, sent));

    // Read as raw JSON and not through stored_settings(), because the promise is about the
    // protected text itself: it must be the very string that was kept.
    const std::string stored = *json::parse(test::read_all(b->state->paths.settings_file))->get_string(c.key);
    if (c.typed.empty()) {
      EXPECT_EQ(stored, kept.stored);
      // A later save still keeps it.
      sent.theme = "nova";
      // The record sent still carries no kept value, so this works only if the first save left
      // that value in the state.
      ASSERT_TRUE(save_settings(b->app.handle, *b->state, sent));
      EXPECT_EQ(*json::parse(test::read_all(b->state->paths.settings_file))->get_string(c.key), kept.stored);
    } else {
      EXPECT_EQ(b->stored_settings().*c.field, c.typed);
      // Once a new secret is typed the kept one must go from memory as well, so that nothing is
      // left from which a later save could put the old secret back.
      EXPECT_EQ(b->settings().*c.kept, std::nullopt);
    }
    EXPECT_EQ(b->stored_settings().theme, sent.theme);
  }
}

TEST_F(SettingsCommands, SelectionWhileTheSettingsFileIsBlockedSaysItIsNotStored) {
  auto b = bench();
  const std::string warning = "settings file is invalid; automatic overwrite was blocked: expected value";
  test::write_all(b->state->paths.settings_file, "{damaged");
  b->state->data.with([&](AppStateData& d) {
    d.overwrite_blocked.settings = true;
    d.last_error = warning;
  });
  // Taken after the file was damaged, so the comparison below proves that the damaged content
  // itself was left in place.
  const auto files = b->bytes();

  auto result = select_server(b->app.handle, *b->state, "b");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "server selection was not persisted: " + std::string(kSettingsFileBlocked));
  const AppStateData now = b->state->data.copy();
  // The refusal comes before last_error is cleared, so the start-up warning stays visible. A
  // selection that fails later, during the commit, does lose the older error.
  EXPECT_EQ(now.last_error, warning);
  EXPECT_EQ(now.selected_server_id, "a");
  EXPECT_TRUE(now.settings.fastest_enabled);
  EXPECT_EQ(b->bytes(), files);

  // An unknown id is still that.
  auto unknown = select_server(b->app.handle, *b->state, "zz");
  ASSERT_FALSE(unknown);
  // The id is looked up before the block is considered: "zz" gets this message and not the one
  // about the settings file.
  EXPECT_EQ(unknown.error().message, "server not found");
}

// The user's first save replaces a settings.json unreadable at start, but
// its damaged content stays beside it under a name with the time, and the
// answer says where, by its whole path.
TEST_F(SettingsCommands, FirstSaveOverABlockedFileKeepsTheDamagedCopy) {
  auto b = bench();
  // Cut off inside the URL's text, so it is not valid JSON although its beginning looks right.
  const std::string damaged = "{\"theme\": \"nova\", \"subscription_url\": \"https://mine";
  test::write_all(b->state->paths.settings_file, damaged);
  b->state->data.with([&](AppStateData& d) { d.overwrite_blocked.settings = true; });

  TovraSettings sent = b->settings();
  sent.theme = "nova";
  auto snapshot = save_settings(b->app.handle, *b->state, sent);
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  EXPECT_EQ(b->stored_settings().theme, "nova");

  std::vector<fs::path> copies;
  for (const auto& e : fs::directory_iterator(b->state->paths.base_dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("settings-damaged-")) copies.push_back(e.path());
  }
  ASSERT_EQ(copies.size(), 1u);
  const std::string name = copies[0].filename().string();
  EXPECT_TRUE(std::regex_match(name, std::regex("settings-damaged-[0-9]{8}-[0-9]{6}\\.json"))) << name;
  EXPECT_EQ(test::read_all(copies[0]), damaged);
  ASSERT_TRUE(snapshot->last_error.has_value());
  // The save succeeds and yet sets last_error: the notice about the copy travels in the snapshot,
  // not as a failed result.
  EXPECT_EQ(*snapshot->last_error,
            "settings.json could not be read at start-up; its former content was kept as " +
                text::shown_path(copies[0]));
  EXPECT_FALSE(b->state->data.copy().overwrite_blocked.settings);

  // The block is lifted: the next save keeps no further copy.
  sent.theme = "FROST";
  ASSERT_TRUE(save_settings(b->app.handle, *b->state, sent));
  std::size_t after = 0;
  // Each match adds true, which counts as 1. The total must stay at 1, the copy made by the first
  // save.
  for (const auto& e : fs::directory_iterator(b->state->paths.base_dir))
    after += e.path().filename().string().starts_with("settings-damaged-");
  EXPECT_EQ(after, 1u);
}

TEST_F(SettingsCommands, SelectServerMatchesIdsExactly) {
  auto b = bench();
  b->state->data.with([](AppStateData& d) { d.last_error = "older error"; });
  const auto files = b->bytes();
  // Differs from the existing id "a" only in case, which must be enough to find no server.
  auto result = select_server(b->app.handle, *b->state, "A");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "server not found");
  const AppStateData now = b->state->data.copy();
  EXPECT_EQ(now.selected_server_id, "a");
  EXPECT_TRUE(now.settings.fastest_enabled);
  // An unknown id is refused before anything is cleared, so the older error remains.
  EXPECT_EQ(now.last_error, "older error");
  EXPECT_EQ(b->bytes(), files);
  // The command logs the id as it was given, even when the lookup then fails.
  EXPECT_NE(b->log().find("select_server id=A\n"), std::string::npos);
}

TEST_F(SettingsCommands, SelectServerTurnsFastestOffAndLeavesTheConnectionAlone) {
  auto b = bench();
  b->connect();
  // Planted so that the test can see a successful selection clear it.
  b->state->data.with([](AppStateData& d) { d.last_error = "older error"; });
  const AppStateData before = b->state->data.copy();
  const auto files_before = b->bytes();
  auto snapshot = select_server(b->app.handle, *b->state, "b");
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  // Only settings.json changes: the server pool (protected, so a rewrite
  // would give new bytes) and the subscription are left alone.
  const auto files = b->bytes();
  EXPECT_NE(files.at("settings.json"), files_before.at("settings.json"));
  for (const char* name : {"servers.json", "subscription.json", "journal"}) {
    // at() throws if an entry is missing, so a file absent from the map fails the test instead of
    // passing unnoticed.
    EXPECT_EQ(files.at(name), files_before.at(name)) << name;
  }
  EXPECT_EQ(snapshot->selected_server_id, "b");
  EXPECT_FALSE(snapshot->settings.fastest_enabled);
  // The selected id is held twice, in the state and in its settings. Both have to move together,
  // or memory would disagree with what is stored.
  EXPECT_EQ(snapshot->settings.selected_server_id, "b");
  EXPECT_FALSE(snapshot->last_error);
  // Selection and connection are separate: b is now selected while the running connection still
  // goes to a.
  EXPECT_EQ(snapshot->active_server_id, "a");
  const TovraSettings stored = b->stored_settings();
  EXPECT_FALSE(stored.fastest_enabled);
  EXPECT_EQ(stored.selected_server_id, "b");
  const AppStateData now = b->state->data.copy();
  // The same process and the same generation, together with no starts or teardowns, show that the
  // connection was not even replaced briefly.
  EXPECT_EQ(now.core_process, before.core_process);
  EXPECT_EQ(now.connection_generation, before.connection_generation);
  EXPECT_TRUE(b->app.runtime.starts().empty());
  EXPECT_TRUE(b->app.runtime.teardowns().empty());
}

TEST_F(SettingsCommands, FailedSelectionIsUndoneAndTheReplySaysHowFar) {
  struct Case {
    std::string name;
    bool break_file_rollback;
    std::string reply_prefix;
    std::string reply_suffix;
  };
  const std::vector<Case> cases = {
      {"files rolled back", false,
       "server selection was not persisted: injected fault; durable rollback succeeded; rollback succeeded", ""},
      {"file rollback failed", true, "server selection was not persisted: injected fault; durable rollback failed: ",
       "; rollback succeeded in memory only"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto b = bench("case" + std::to_string(i));
    b->state->data.with([](AppStateData& d) { d.last_error = "older error"; });
    const auto files = b->bytes();
    const fs::path settings_file = b->state->paths.settings_file;
    b->on_step = [&](JournalStep step, std::size_t index) -> Status {
      // Fails just after the first file of the commit has been written, so there is already a
      // changed file to roll back. All other steps pass.
      if (step != JournalStep::FileWritten || index != 0) return ok();
      if (c.break_file_rollback) {
        // A folder where settings.json was: putting the old file back fails.
        fs::remove(settings_file);
        // The file inside keeps the folder from being empty, so a plain remove of that path fails
        // as well.
        test::write_all(settings_file / "blocker", "x");
      }
      return fail("injected fault");
    };

    auto result = select_server(b->app.handle, *b->state, "b");
    ASSERT_FALSE(result);
    const std::string& reply = result.error().message;
    // With start position 0, rfind can match only at the very beginning, which makes this a prefix
    // test. Between prefix and suffix stands the reason the file rollback failed, whose wording is
    // not fixed here.
    EXPECT_EQ(reply.rfind(c.reply_prefix, 0), 0u) << reply;
    EXPECT_TRUE(reply.ends_with(c.reply_suffix)) << reply;
    // Only in this case can the reply be compared whole, and the files must be byte for byte what
    // they were before the attempt.
    if (!c.break_file_rollback) {
      EXPECT_EQ(reply, c.reply_prefix);
      EXPECT_EQ(b->bytes(), files);
    }
    const AppStateData now = b->state->data.copy();
    // Memory goes back to server a in both cases, even where the settings file could not be
    // restored.
    EXPECT_EQ(now.selected_server_id, "a");
    EXPECT_EQ(now.settings.selected_server_id, "a");
    EXPECT_TRUE(now.settings.fastest_enabled);
    EXPECT_FALSE(now.last_error) << "the cleared error stays cleared";
  }
}

}  // namespace
}  // namespace tovra::state
