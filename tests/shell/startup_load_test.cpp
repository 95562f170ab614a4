/*
 * Runs load_state_at_start over a temporary data folder and checks the state in memory, the files,
 * the log and the calls to the proxy restore afterwards. A test lays out state files, a
 * transaction journal or a proxy lease, starts a fresh state over them and compares a copy of its
 * data. Several then save through persist_state_transaction and start again, because the files are
 * all that one run hands to the next. Table-driven tests reuse one folder, so those that need a
 * clean one wipe the base folder and call SetUp() again before writing.
 */
#include "desktop/shell/startup_load.h"
#include "platform/facility_names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json/reader.h"
#include "desktop/log/redaction.h"
#include "desktop/runtime/proxy/proxy_lease.h"
#include "desktop/runtime/proxy/proxy_restore.h"
#include "desktop/servers/share_link.h"
#include "desktop/shell/messages.h"
#include "desktop/state/records/messages.h"
#include "desktop/state/store/settings_commands.h"
#include "desktop/state/records/settings_migration.h"
#include "desktop/state/store/durable.h"
#include "desktop/state/store/state_transaction.h"
#include "platform/pending_file.h"
#include "tests/support/fake_runtime.h"
#include "tests/support/fake_system_proxy.h"
#include "tests/support/protect_env.h"
#include "tests/support/records.h"
#include "tests/support/temp_dir.h"

namespace tovra::shell {
namespace {

using namespace state;

namespace fs = std::filesystem;
using test::server;

// Expected for a journal that cannot be parsed. Two tests cut the journal off at different places
// and both get this same text, without a parser's detail in it.
constexpr std::string_view kCorruptRecovery =
    "runtime state recovery failed: runtime transaction journal is corrupt; automatic overwrite was blocked";

// Records what start-up hands to the system proxy restore.
struct FakeRestore {
  // The arguments of each call in order, copied, so a test can tell "not called" from "called with
  // the wrong lease".
  std::vector<std::pair<WindowsProxyState, fs::path>> calls;
  Status result = ok();
  // The callable keeps a pointer to this object and reads result when it is called. The
  // FakeRestore must therefore outlive it, and a result set before the start takes effect.
  RestoreWindowsProxy fn() {
    return [this](const WindowsProxyState& original, const fs::path& lease) -> Status {
      calls.emplace_back(original, lease);
      return result;
    };
  }
};

class StartupLoad : public testing::Test {
 protected:
  // Declared first because config and paths are built from it; being destroyed last, it also
  // outlasts them.
  test::TempDir dir;
  test::ScopedConfigHome config{dir / "config"};
  AppPaths paths = AppPaths::under(dir / "data");
  FakeRestore restore;

  // Also called by hand after a test has removed the base folder, to bring the folders back before
  // files are written into them. Folders that already exist are no error.
  void SetUp() override {
    for (const fs::path& p : {paths.core_dir, paths.logs_dir, paths.config_dir}) fs::create_directories(p);
  }

  // A fresh start over the data folder: the state `run` builds.
  std::unique_ptr<TovraAppState> start(StartupLoadReport* report = nullptr) {
    // Each call builds a new state, so nothing from an earlier start survives in memory and
    // whatever a test sees must have come from the files.
    auto state = std::make_unique<TovraAppState>(paths);
    const StartupLoadReport r = load_state_at_start(*state, restore.fn());
    if (report) *report = r;
    return state;
  }

  // Returns a copy taken inside with(), so it does not follow later changes; tests call it again
  // after a save or another start.
  static AppStateData data_of(TovraAppState& state) {
    return state.data.with([](AppStateData& d) { return d; });
  }

  std::string log_text() const { return test::read_all(paths.logs_dir / "tovra.log"); }
  // Whether a log line ends with `text` (after the time stamp and redaction).
  std::size_t logged(const std::string& text) const {
    const std::string log = log_text();
    // The wanted text goes through the same redaction as the log, or a message with a redacted
    // part would not match. The space before it and the line break after it tie the match to the
    // end of a line.
    const std::string wanted = " " + log::redact_log_text(text) + "\n";
    std::size_t count = 0;
    // Counts matches rather than stopping at the first, so tests can require that a message was
    // logged exactly once, twice or not at all.
    for (std::size_t at = log.find(wanted); at != std::string::npos; at = log.find(wanted, at + 1)) ++count;
    return count;
  }
};

// What a start without a settings file holds in memory. Tests also save it when they want a
// settings file that the migration has no reason to rewrite.
TovraSettings migrated_defaults() {
  TovraSettings s = default_settings();
  migrate_settings(s);
  return s;
}

// Defaults stand in for missing files, and nothing is written for them: the
// first start changes no setting the user chose.
TEST_F(StartupLoad, MissingFilesGiveDefaultsAndWriteNothing) {
  // A leftover cache folder is the one thing this start has to remove; the rest of the test shows
  // that it creates no state file.
  test::write_all(paths.base_dir / "app-icons" / "a.png", "icon");
  StartupLoadReport report;
  auto state = start(&report);
  EXPECT_FALSE(report.recovered);

  const AppStateData d = data_of(*state);
  EXPECT_FALSE(d.last_error);
  EXPECT_EQ(d.settings, migrated_defaults());
  EXPECT_TRUE(d.servers.empty());
  EXPECT_FALSE(d.selected_server_id);
  EXPECT_FALSE(d.wants_connection);
  EXPECT_EQ(d.subscription, SubscriptionMeta{});
  EXPECT_EQ(d.overwrite_blocked, OverwriteBlocks{});
  EXPECT_TRUE(restore.calls.empty());

  EXPECT_EQ(d.settings.settings_schema_version, 3u);
  EXPECT_FALSE(fs::exists(paths.settings_file));
  EXPECT_FALSE(fs::exists(paths.servers_file));
  EXPECT_FALSE(fs::exists(paths.subscription_file));
  EXPECT_FALSE(fs::exists(paths.base_dir / "app-icons"));
  EXPECT_EQ(logged("removed obsolete app-icons cache"), 1u);
  // A missing file must not be announced as normalized: the defaults are migrated in memory, and
  // this line belongs to a file that was migrated and written back.
  EXPECT_EQ(logged("startup settings normalized routing=global xudp=proxy"), 0u);
  EXPECT_EQ(logged("startup state loaded servers=0 subscription_url_present=false title=''"), 1u);

  // Two more starts over the still empty folder: the first must write nothing either, and the
  // second must arrive at the same defaults.
  start();
  EXPECT_FALSE(fs::exists(paths.settings_file));
  EXPECT_EQ(data_of(*start()).settings, migrated_defaults());
}

// A settings.json of an older schema is migrated and written back once;
// current settings are left as they are.
TEST_F(StartupLoad, AnOlderSettingsFileIsMigratedAndWrittenBackOnce) {
  TovraSettings old = default_settings();
  // Schema 2 is one behind the current 3, and the ping method is one the migration changes: tcp
  // comes back as http_get below.
  old.settings_schema_version = 2;
  old.settings_honesty_version = 2;
  old.ping_method = "tcp";
  test::write_all(paths.settings_file, *serialize_settings(old));
  // The state is dropped at once, since what counts here is the file the start leaves behind.
  start();
  auto written = parse_settings_json(test::read_all(paths.settings_file));
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(written->settings_schema_version, 3u);
  EXPECT_EQ(written->ping_method, "http_get");
  EXPECT_EQ(logged("startup settings normalized routing=global xudp=proxy"), 1u);

  const std::string first = test::read_all(paths.settings_file);
  start();
  // The bytes are compared, not the parsed values, so a needless rewrite that changed the
  // formatting would show. The log count staying at one says the same of the migration.
  EXPECT_EQ(test::read_all(paths.settings_file), first);
  EXPECT_EQ(logged("startup settings normalized routing=global xudp=proxy"), 1u);
}

// Where the program cannot make a tunnel, new settings start in proxy mode,
// and the written file says so; so do the defaults that stand in for a file
// that cannot be read. A file the user already has keeps its mode.
TEST_F(StartupLoad, NewSettingsStartInProxyModeWhereNoTunnelCanBeMade) {
  struct Case {
    const char* name;
    // No value means that the file does not exist, which differs from a file that exists and
    // cannot be parsed.
    std::optional<std::string> file;  // the settings file before the start
    bool tunnel_possible;
    std::string mode;
  };
  const Case cases[] = {
      {"new, tunnel possible", std::nullopt, true, "tun"},
      {"new, no tunnel", std::nullopt, false, "proxy"},
      {"existing tun, no tunnel", R"({"connection_mode": "tun"})", false, "tun"},
      {"existing proxy, tunnel possible", R"({"connection_mode": "proxy"})", true, "proxy"},
      {"corrupt, no tunnel", R"({"connection_mode": )", false, "proxy"},
      {"corrupt, tunnel possible", R"({"connection_mode": )", true, "tun"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case left, or a "new" case would start with an existing settings
    // file.
    fs::remove(paths.settings_file);
    if (c.file) test::write_all(paths.settings_file, *c.file);
    TovraAppState state(paths);
    // Called directly because start() has no parameter for whether a tunnel is possible.
    load_state_at_start(state, restore.fn(), c.tunnel_possible);
    EXPECT_EQ(data_of(state).settings.connection_mode, c.mode);
    // A new start may write no settings at all, as with a possible tunnel, so the file is checked
    // only when there is one. If it was written, it must name the same mode as the state in
    // memory.
    if (!c.file && fs::exists(paths.settings_file)) {
      auto saved = parse_settings_json(test::read_all(paths.settings_file));
      ASSERT_TRUE(saved) << saved.error().message;
      EXPECT_EQ(saved->connection_mode, c.mode);
    }
  }
}

// Follows one damaged file through its life: the start reports it and blocks its overwrite,
// automatic saves go round it, the user's replacement lifts the block, and from then on saves
// reach it again. The table does this for each of the three state files and for bytes that are not
// UTF-8.
TEST_F(StartupLoad, ADamagedFileSurvivesAutomaticWritesUntilTheUserReplacesIt) {
  struct Case {
    const char* name;
    // A pointer to member, so that one loop can reach the file through paths and also branch on
    // which of the three it is.
    fs::path AppPaths::*file;
    std::string damaged;
    std::string error;
    // Names the file the user replaces. The same flags double as the expected blocks after the
    // start, so just the damaged file may be blocked.
    UserReplacement replacement;
  } cases[] = {
      {"settings invalid", &AppPaths::settings_file, R"({"theme": 5})",
       "settings file is invalid; automatic overwrite was blocked: " +
           parse_settings_json(R"({"theme": 5})").error().message,
       {.settings = true}},
      {"servers invalid", &AppPaths::servers_file, "[{]",
       "server pool is invalid; automatic overwrite was blocked: " + parse_servers_json("[{]").error().message,
       {.servers = true}},
      {"subscription invalid", &AppPaths::subscription_file, R"({"title": []})",
       "subscription metadata is invalid; automatic overwrite was blocked: " +
           parse_subscription_meta_json(R"({"title": []})").error().message,
       {.subscription = true}},
      {"settings not UTF-8", &AppPaths::settings_file, "{\"theme\": \"\xff\"}",
       "settings file could not be read; automatic overwrite was blocked: stream did not contain valid UTF-8",
       {.settings = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(paths.base_dir);
    SetUp();
    const fs::path& file = paths.*c.file;
    // Gives the other cases a real pool, so that the id "b" chosen later names a server. In the
    // servers case the damaged text stands at this path instead.
    if (c.file != &AppPaths::servers_file) {
      test::write_all(paths.servers_file, *serialize_servers({server("a"), server("b")}));
    }
    test::write_all(file, c.damaged);

    auto state = start();
    AppStateData d = data_of(*state);
    EXPECT_EQ(d.last_error, c.error);
    EXPECT_FALSE(d.wants_connection);
    EXPECT_EQ(d.overwrite_blocked, (OverwriteBlocks{c.replacement.settings, c.replacement.servers,
                                                    c.replacement.subscription}));
    if (c.file == &AppPaths::settings_file) {
      // Text that cannot be parsed contributes nothing: the state falls back to defaults instead
      // of keeping the fields that could be read.
      EXPECT_EQ(d.settings.theme, default_settings().theme);
    }
    if (c.file == &AppPaths::subscription_file) {
      EXPECT_EQ(d.subscription, SubscriptionMeta{});
    }
    if (c.file == &AppPaths::servers_file) {
      EXPECT_TRUE(d.servers.empty());
    }
    EXPECT_EQ(test::read_all(file), c.damaged);

    // A selection, then a disconnect: automatic writes of the whole state.
    state->data.with([](AppStateData& s) {
      // Changes settings and subscription data, so the saves have something new to write and the
      // damaged file would be touched if its block did not hold.
      s.selected_server_id = "b";
      s.subscription.title = "Fetched";
    });
    ASSERT_TRUE(persist_state_transaction(*state, std::nullopt));
    // Saved a second time because the block has to outlast the first save, not be used up by it.
    ASSERT_TRUE(persist_state_transaction(*state, std::nullopt));
    EXPECT_EQ(test::read_all(file), c.damaged);
    // The block holds for one file, not for the whole save: when another file is the damaged one,
    // settings.json still receives the new selection.
    if (c.file != &AppPaths::settings_file) {
      auto settings = parse_settings_json(test::read_all(paths.settings_file));
      ASSERT_TRUE(settings);
      EXPECT_EQ(settings->selected_server_id, "b");
    }

    // The user's explicit replacement goes through, whatever bytes the
    // journal has to hold for it.
    auto replaced = persist_state_transaction(*state, std::nullopt, c.replacement);
    ASSERT_TRUE(replaced) << replaced.error().message;
    EXPECT_NE(test::read_all(file), c.damaged);
    // A replacement that went through clears the block in memory too, which is what lets the plain
    // save further down write the file.
    EXPECT_EQ(data_of(*state).overwrite_blocked, OverwriteBlocks{});

    // Lifted: a later automatic write goes through, and the next start reads it.
    state->data.with([](AppStateData& s) {
      // Changes all three kinds of data, so whichever file this case replaced has something new to
      // write.
      s.settings.theme = "frost";
      s.subscription.title = "Later";
      // The list is copied out, extended and assigned as a whole.
      std::vector<TovraServer> servers = s.servers.to_vector();
      servers.push_back(server("c"));
      s.servers = std::move(servers);
    });
    ASSERT_TRUE(persist_state_transaction(*state, std::nullopt));
    auto next = start();
    d = data_of(*next);
    EXPECT_EQ(d.last_error, std::nullopt);
    if (c.file == &AppPaths::settings_file) {
      EXPECT_EQ(d.settings.theme, "frost");
    }
    if (c.file == &AppPaths::subscription_file) {
      EXPECT_EQ(d.subscription.title, "Later");
    }
    if (c.file == &AppPaths::servers_file) {
      // The damaged pool loaded as empty and was replaced as empty, so "c" is the one server. The
      // other cases hold a, b and c, which is why the size is checked here alone.
      EXPECT_EQ(d.servers.size(), 1u);
    }
  }
}

#ifndef _WIN32
// Only the owner may read what the data folder holds.
fs::perms mode_of(const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::mask; }
#endif

// A link at a state file's name is never read: the start-up says the file
// could not be read because it is a link and blocks its overwrite, nothing
// of its target reaches memory or the data folder (no damaged copy, no
// journal), and the user's replacement puts a file of the owner's alone in
// the link's place. A damaged plain file is kept as a copy of the owner's
// alone.
TEST_F(StartupLoad, ALinkAtAStateFileIsNeverReadAndCountsAsUnreadable) {
  // Placed in a field of each link's target; finding it in the state or under the base folder
  // would mean that the link had been followed.
  constexpr std::string_view kMarker = "someone-elses-words";
  struct Case {
    const char* name;
    fs::path AppPaths::*file;
    // Contents that would load without an error, so a start that followed the link would succeed
    // and show the marker instead of failing for some other reason.
    std::string target;
    std::string error;
    UserReplacement replacement;
  } cases[] = {
      {"settings", &AppPaths::settings_file, *serialize_settings([&] {
         TovraSettings s = default_settings();
         s.custom_user_agent = std::string(kMarker);
         return s;
       }()),
       "settings file could not be read; automatic overwrite was blocked: it is a symbolic link", {.settings = true}},
      {"servers", &AppPaths::servers_file, *serialize_servers({server(std::string(kMarker))}),
       "server pool could not be read; automatic overwrite was blocked: it is a symbolic link", {.servers = true}},
      {"subscription", &AppPaths::subscription_file, serialize_subscription_meta([&] {
         SubscriptionMeta m;
         m.title = std::string(kMarker);
         return m;
       }()),
       "subscription metadata could not be read; automatic overwrite was blocked: it is a symbolic link",
       {.subscription = true}},
  };
  // Outside the base folder, so wiping that folder leaves it alone and the search for the marker
  // further down does not come across the target itself.
  const fs::path target = dir / "elsewhere" / "private.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(paths.base_dir);
    SetUp();
    test::write_all(target, c.target);
    const fs::path& file = paths.*c.file;
    std::error_code ec;
    fs::create_symlink(target, file, ec);
    // Not every system lets an ordinary user create links. The skip returns from the whole test,
    // including the part about the plain damaged file.
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();

    auto state = start();
    AppStateData d = data_of(*state);
    EXPECT_EQ(d.last_error, c.error);
    EXPECT_EQ(d.overwrite_blocked, (OverwriteBlocks{c.replacement.settings, c.replacement.servers,
                                                    c.replacement.subscription}));
    EXPECT_NE(d.settings.custom_user_agent, kMarker);
    EXPECT_TRUE(d.servers.empty());
    EXPECT_NE(d.subscription.title, kMarker);

    ASSERT_TRUE(persist_state_transaction(*state, std::nullopt));
    auto replaced = persist_state_transaction(*state, std::nullopt, c.replacement);
    ASSERT_TRUE(replaced) << replaced.error().message;
    EXPECT_FALSE(fs::is_symlink(file));
    // The replacement must take the place of the link and not write through it, so the target
    // still holds its first contents.
    EXPECT_EQ(test::read_all(target), c.target);
    // Searches every regular file below the base folder, the log included, for the marker and for
    // a name that says a damaged copy was made.
    for (const auto& entry : fs::recursive_directory_iterator(paths.base_dir)) {
      if (!entry.is_regular_file()) continue;
      SCOPED_TRACE(entry.path().string());
      EXPECT_EQ(test::read_all(entry.path()).find(kMarker), std::string::npos);
      EXPECT_EQ(entry.path().filename().string().find("-damaged-"), std::string::npos);
    }
#ifndef _WIN32
    // All three files are checked, not just the replaced one, because the automatic save and the
    // replacement between them wrote the others too.
    for (const fs::path& written : {paths.settings_file, paths.servers_file, paths.subscription_file}) {
      EXPECT_EQ(mode_of(written), fs::perms::owner_read | fs::perms::owner_write) << written;
    }
#endif
  }

#ifndef _WIN32
  // A plain damaged file is kept beside its replacement, readable by the
  // owner alone, in a folder of the owner's alone.
  fs::remove_all(paths.base_dir);
  SetUp();
  fs::permissions(paths.base_dir, fs::perms::owner_all);
  test::write_all(paths.settings_file, "{\"damaged\": [");
  // Readable by group and others on purpose: a copy that took over the mode of its source would
  // fail the check below.
  fs::permissions(paths.settings_file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                           fs::perms::others_read);
  auto state = start();
  ASSERT_TRUE(persist_state_transaction(*state, std::nullopt, {.settings = true}));
  std::size_t copies = 0;
  for (const auto& entry : fs::directory_iterator(paths.base_dir)) {
    if (entry.path().filename().string().starts_with("settings-damaged-")) {
      ++copies;
      EXPECT_EQ(test::read_all(entry.path()), "{\"damaged\": [");
      EXPECT_EQ(mode_of(entry.path()), fs::perms::owner_read | fs::perms::owner_write);
    }
  }
  // Exactly one, so neither a missing copy nor a second one from the same save goes unnoticed.
  EXPECT_EQ(copies, 1u);
#endif
}

// Breaks five things at once. Each failure adds its message instead of ending the start, and the
// expected text fixes the order: journal, proxy lease, settings, servers, subscription.
TEST_F(StartupLoad, ErrorsAreJoinedInTheirOrder) {
  test::write_all(paths.transaction_journal_file, R"({"version":1,"previous":[)");
  test::write_all(paths.proxy_lease_file, R"({"version":2,"original":{"enabled":1,"server":null,"bypass":null}})");
  test::write_all(paths.settings_file, "{");
  // This and the next text are valid JSON of the wrong shape, an object where a list is expected
  // and a list where an object is expected, while the settings are cut off.
  test::write_all(paths.servers_file, "{}");
  test::write_all(paths.subscription_file, "[1]");

  auto state = start();
  const std::string expected =
      std::string(kCorruptRecovery) +
      "; failed to recover " + std::string(platform::system_proxy_name()) + ": unsupported Windows proxy lease version 2 at " +
      paths.proxy_lease_file.string() +
      "; settings file is invalid; automatic overwrite was blocked: " + parse_settings_json("{").error().message +
      "; server pool is invalid; automatic overwrite was blocked: " + parse_servers_json("{}").error().message +
      "; subscription metadata is invalid; automatic overwrite was blocked: " +
      parse_subscription_meta_json("[1]").error().message;
  EXPECT_EQ(data_of(*state).last_error, expected);
  // A lease of an unsupported version is refused before the restore is called, so no proxy setting
  // is changed on the strength of it.
  EXPECT_TRUE(restore.calls.empty());
}

TEST_F(StartupLoad, ARecoveryErrorIsLoggedAndKeepsTheMigrationUnwritten) {
  test::write_all(paths.transaction_journal_file, "{\"version\":1,\"previous\":[{\"kind\":\"settings\",\"prev");
  // Unmigrated defaults have an older schema, so without the corrupt journal this start would
  // migrate the file and write it back.
  const std::string old_schema = *serialize_settings(default_settings());
  test::write_all(paths.settings_file, old_schema);
  auto state = start();
  const AppStateData d = data_of(*state);
  EXPECT_EQ(d.last_error, std::string(kCorruptRecovery));
  EXPECT_EQ(d.settings, migrated_defaults());  // migrated in memory only
  // Writing is held back while the journal is unresolved: neither the settings file nor the
  // journal may change, and the evidence of the interrupted transaction stays on disk.
  EXPECT_EQ(test::read_all(paths.settings_file), old_schema);
  EXPECT_TRUE(fs::exists(paths.transaction_journal_file));
  EXPECT_EQ(logged(std::string(kCorruptRecovery)), 1u);
}

// The journal holds what the files contained before the transaction, so replaying it undoes a
// half-finished save: "frost" goes back to "aurora", and the servers file, recorded with no
// previous contents, is deleted again.
TEST_F(StartupLoad, AnInterruptedTransactionIsReplayedBeforeLoading) {
  TovraSettings old = migrated_defaults();
  old.theme = "aurora";
  const std::string old_settings = *serialize_settings(old);
  TovraSettings half = migrated_defaults();
  half.theme = "frost";
  test::write_all(paths.settings_file, *serialize_settings(half));
  test::write_all(paths.servers_file, *serialize_servers({server("new")}));
  test::write_all(paths.transaction_journal_file,
                  serialize_transaction_journal(
                      {1, {{StateFileKind::Settings, old_settings}, {StateFileKind::Servers, std::nullopt}}}));

  StartupLoadReport report;
  auto state = start(&report);
  EXPECT_TRUE(report.recovered);
  const AppStateData d = data_of(*state);
  EXPECT_FALSE(d.last_error);
  EXPECT_EQ(d.settings.theme, "aurora");
  EXPECT_TRUE(d.servers.empty());
  // The restored text is already in migrated form, so the start that loads it has no reason to
  // write it again and the bytes stay equal.
  EXPECT_EQ(test::read_all(paths.settings_file), old_settings);
  EXPECT_FALSE(fs::exists(paths.servers_file));
  EXPECT_FALSE(fs::exists(paths.transaction_journal_file));
  EXPECT_EQ(logged("recovered previous durable runtime state from an interrupted transaction"), 1u);
}

TEST_F(StartupLoad, LeftoversOfKilledWritesAreRemovedAfterTheReplay) {
  // A transaction killed between its temporary files and its renames.
  TovraSettings old = migrated_defaults();
  old.theme = "aurora";
  const std::string old_settings = *serialize_settings(old);
  // Not valid JSON, so a load that ran before the replay would report an invalid file instead of
  // giving the theme "aurora".
  test::write_all(paths.settings_file, "half-written");
  test::write_all(paths.transaction_journal_file,
                  serialize_transaction_journal({1, {{StateFileKind::Settings, old_settings}}}));
  // One leftover sits in the data folder and one in the logs folder, the second for a file that is
  // not a state file, so the removal has to cover both folders and go by the form of the name.
  const fs::path in_data = platform::pending_path_for(paths.settings_file, "0f8fad5b-d9cb-469f-a165-70867728950e");
  const fs::path in_logs =
      platform::pending_path_for(paths.logs_dir / "tovra-backup.json", "6ba7b810-9dad-41d1-80b4-00c04fd430c8");
  test::write_all(in_data, "partial");
  test::write_all(in_logs, "partial");

  auto state = start();
  EXPECT_EQ(data_of(*state).settings.theme, "aurora");
  EXPECT_EQ(test::read_all(paths.settings_file), old_settings);
  EXPECT_FALSE(fs::exists(in_data));
  EXPECT_FALSE(fs::exists(in_logs));
  EXPECT_FALSE(fs::exists(paths.transaction_journal_file));
}

TEST_F(StartupLoad, AnUnusableDeviceIdentifierIsNamedInTheStartupError) {
  test::write_all(paths.servers_file, *serialize_servers({server("a")}));
  // A carriage return and line feed end a header line in HTTP, so this value, sent as it is, would
  // become two lines.
  test::write_all(paths.hwid_file, "device-identifier-1\r\nX-Forwarded-For: 10.0.0.1");
  auto state = start();
  AppStateData d = data_of(*state);
  EXPECT_EQ(d.last_error, "device.hwid is not used as the device identifier (it holds line breaks or control "
                          "characters); a new identifier replaces it");
  // Not a reason to stay offline.
  EXPECT_TRUE(d.wants_connection);

  // Never sent or exported: the snapshot carries a fresh identifier.
  const std::string hwid = *load_or_create_hwid(paths.hwid_file);
  EXPECT_EQ(hwid.find("X-Forwarded-For"), std::string::npos);
  // The length shows that a complete new identifier took the place of the stored text, not the
  // stored text cut off at its line break.
  EXPECT_EQ(hwid.size(), 36u);
}

// LAN sharing saved by an earlier version with a password below the floor:
// switched off once at load, written back, and the user is told why; the
// saves that follow are not refused for a password they leave alone.
TEST_F(StartupLoad, LanSharingWithAWeakPasswordIsSwitchedOffOnceAndTheUserToldWhy) {
  const std::string kStopped(msg::kLanSharingStoppedWeakPassword);
  // Starts from migrated settings, so that the write-back seen below comes from switching the
  // sharing off and not from the migration.
  TovraSettings old = migrated_defaults();
  old.connection_mode = "proxy";
  old.allow_lan = true;
  old.socks_auth_required = true;
  old.socks_username = "lan";
  // Seven characters, below the least length the rule accepts while sharing is on.
  old.socks_password = "hunter2";
  test::write_all(paths.settings_file, *serialize_settings(old));
  test::write_all(paths.servers_file, *serialize_servers({server("a")}));

  auto state = start();
  AppStateData d = data_of(*state);
  EXPECT_FALSE(d.settings.allow_lan);
  // The start changes the sharing switch and leaves the password as the user stored it.
  EXPECT_EQ(d.settings.socks_password, "hunter2");
  EXPECT_EQ(d.last_error, kStopped);
  // Unlike a damaged file, this message does not keep the program offline: the setting has already
  // been put right.
  EXPECT_TRUE(d.wants_connection);
  auto written = parse_settings_json(test::read_all(paths.settings_file));
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_FALSE(written->allow_lan);

  test::FakeApp app;
  // Carries the weak password along unchanged. With sharing off the save has to pass, or the user
  // could not change any other setting before changing the password.
  TovraSettings theme = d.settings;
  theme.theme = "frost";
  auto saved = save_settings(app.handle, *state, theme);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(data_of(*state).settings.theme, "frost");
  // Switched on again with the same password, it is refused with the rule.
  TovraSettings share = data_of(*state).settings;
  share.allow_lan = true;
  auto refused = save_settings(app.handle, *state, share);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, state::msg::kLanPasswordTooShort);

  // Said once: the next start finds sharing off.
  const std::string first = test::read_all(paths.settings_file);
  d = data_of(*start());
  // The streamed value is evaluated only when the expectation fails, which is when there is an
  // error to read.
  EXPECT_FALSE(d.last_error) << *d.last_error;
  EXPECT_EQ(test::read_all(paths.settings_file), first);
}

// A saved id is trimmed and then looked up in the loaded pool. A blank or unknown id falls back to
// the first server, and with an empty pool nothing is selected and no connection is wanted, even
// with automatic reconnect on.
TEST_F(StartupLoad, SelectionAndLoadedServers) {
  struct Case {
    const char* name;
    const char* saved_id;
    std::size_t servers;
    bool auto_reconnect;
    std::optional<std::string> selected;
    bool wants_connection;
  } cases[] = {
      {"blank id", "   ", 3, true, "a", true},
      {"unknown id", "zz", 3, true, "a", true},
      {"known id", "c", 3, true, "c", true},
      {"known id in blanks", " c\t", 3, true, "c", true},
      {"no reconnect", "b", 3, false, "b", false},
      {"no servers", "a", 0, true, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TovraServer> servers;
    for (std::size_t i = 0; i < c.servers; ++i) {
      // Ids run a, b, c with the index, which is what the saved ids in the table refer to.
      servers.push_back(server(std::string(1, static_cast<char>('a' + i))));
      // Measurements of the earlier run. After the load each server must have no ping and count as
      // available, so the values are set to the opposite here.
      servers.back().ping = 42;
      servers.back().available = false;
    }
    TovraSettings settings = migrated_defaults();
    settings.selected_server_id = c.saved_id;
    settings.auto_reconnect = c.auto_reconnect;
    // Saved as not seen, so a true value after the start must come from the load, which sets it
    // when there are servers.
    settings.welcome_seen = false;
    test::write_all(paths.settings_file, *serialize_settings(settings));
    test::write_all(paths.servers_file, *serialize_servers(servers));

    auto state = start();
    const AppStateData d = data_of(*state);
    EXPECT_FALSE(d.last_error);
    EXPECT_EQ(d.selected_server_id, c.selected);
    EXPECT_EQ(d.wants_connection, c.wants_connection);
    EXPECT_EQ(d.settings.welcome_seen, c.servers > 0);
    ASSERT_EQ(d.servers.size(), c.servers);
    for (const TovraServer& s : d.servers) {
      EXPECT_EQ(s.ping, std::nullopt);
      EXPECT_TRUE(s.available);
      EXPECT_EQ(s.raw, server(s.id).raw);
    }
  }
}

// The state files as a save wrote them: a secret, plain servers and a
// provider document's, the subscription's title.
void write_earlier_run(const AppPaths& paths) {
  TovraSettings settings = migrated_defaults();
  settings.subscription_url = "https://sub.example.net/token-1";
  std::vector<TovraServer> servers = test::inline_document_servers();
  servers.push_back(server("a"));
  SubscriptionMeta subscription;
  subscription.title = "Provider";
  // A second state over the same paths plays the earlier run. It is filled directly and never
  // loaded, and it is gone before the test starts its own.
  TovraAppState earlier(paths);
  earlier.data.with([&](AppStateData& d) {
    d.settings = settings;
    d.servers = servers;
    d.selected_server_id = servers.front().id;
    d.subscription = subscription;
  });
  // A failure here returns from this helper alone; the calling test goes on and fails on the files
  // it expected.
  ASSERT_TRUE(persist_state_transaction(earlier, std::nullopt));
}

// What one run wrote, the next reads as it is: its first write seals nothing
// anew and leaves each file alone, and a change writes only its own file.
TEST_F(StartupLoad, TheFirstWriteOfARunLeavesTheFilesItDidNotChange) {
  write_earlier_run(paths);
  // The earlier run's own start and write: what it found to change.
  ASSERT_TRUE(persist_state_transaction(*start(), std::nullopt));
  // The order settings, servers, subscription matters: the indexes 0, 1 and 2 below refer to it.
  const auto files = [&] {
    return std::vector<std::string>{test::read_all(paths.settings_file), test::read_all(paths.servers_file),
                                    test::read_all(paths.subscription_file)};
  };
  // Taken after a full start and save, so it holds what the program settles on and the next run
  // has nothing left to bring up to date.
  const std::vector<std::string> before = files();
  auto state = start();
  ASSERT_FALSE(data_of(*state).last_error);
  ASSERT_TRUE(persist_state_transaction(*state, std::nullopt));
  EXPECT_EQ(files(), before);

  // The port is stored with the settings, so the other two files must keep their bytes.
  state->data.with([](AppStateData& d) { d.settings.proxy_port = 3080; });
  ASSERT_TRUE(persist_state_transaction(*state, std::nullopt));
  const std::vector<std::string> after = files();
  EXPECT_NE(after[0], before[0]);
  EXPECT_EQ(after[1], before[1]);
  EXPECT_EQ(after[2], before[2]);
}

// A list the file holds as a write would give it now is installed as the
// load derived it, and the file's record is that same list: each stored
// link keeps the parse this run made of it, and a provider server the
// fingerprint the load made, so no later question parses a link again or
// hashes a document's routing again (the file's own copy of the records,
// equal to them, carries neither).
TEST_F(StartupLoad, AnUnchangedListKeepsWhatTheLoadDerivedForItsRecords) {
  std::vector<TovraServer> servers = test::inline_document_servers();
  // A server from a link beside those from a provider's document, because the load derives
  // something different for each kind.
  std::optional<TovraServer> linked = servers::parse_share_link(
      "vless://0b6c1d52-aaaa-4bbb-8ccc-000000000001@edge1.example.net:443?encryption=none&security=tls"
      "&sni=cdn.example.com&type=tcp#Node%201",
      servers.size());
  ASSERT_TRUE(linked);
  linked->id = "linked";
  servers.push_back(std::move(*linked));
  TovraAppState earlier(paths);
  earlier.data.with([&](AppStateData& d) { d.servers = servers; });
  ASSERT_TRUE(persist_state_transaction(earlier, std::nullopt));
  // The earlier run's own start and write bring the file to this form.
  ASSERT_TRUE(persist_state_transaction(*start(), std::nullopt));

  auto state = start();
  const AppStateData d = data_of(*state);
  ASSERT_FALSE(d.last_error);
  ASSERT_EQ(d.servers.size(), servers.size());
  // Set when the list in the file matches what a write would give now; the checks below
  // dereference it, hence the fatal assertion.
  ASSERT_TRUE(d.written_files.servers.record) << "the file read was not taken as this run's write";
  // Asks for the same shared list, not an equal one: an equal copy would lack the derived parses
  // and fingerprints.
  EXPECT_TRUE(d.written_files.servers.record->shares(d.servers));
  for (const TovraServer& s : d.servers) {
    SCOPED_TRACE(s.id);
    // A null provider route marks the servers that came from a link, which carry a parse; the
    // others carry a fingerprint. Both must refer to the very text held in raw, not to a copy of
    // it.
    if (s.provider_route.is_null()) {
      EXPECT_TRUE(s.link_parse.raw.shares_text(s.raw));
    } else {
      ASSERT_TRUE(s.known_identity.identity);
      EXPECT_TRUE(s.known_identity.identity->raw.shares_text(s.raw));
    }
  }
}

// A file in an earlier form holds the same records but not what a write
// gives now: the first write brings it up to date, its plain values sealed.
TEST_F(StartupLoad, TheFirstWriteOfARunBringsAFileOfAnEarlierFormUpToDate) {
  struct Case {
    const char* what;
    fs::path file;
    // Text that must be in the file before the save and gone from it afterwards.
    std::string plain;
    std::function<void()> write_earlier_form;
  };
  const Case cases[] = {
      {"a secret stored plain", paths.settings_file, "token-1",
       [&] {
         // As written, but for that one value.
         std::string text = test::read_all(paths.settings_file);
         // The replaced range runs from just after the opening quote of the value to the next
         // quote, so the sealed text is swapped for the plain address and the rest of the file
         // stays as it was written.
         const std::string key = "\"subscription_url\": \"";
         const std::size_t at = text.find(key) + key.size();
         text.replace(at, text.find('"', at) - at, "https://sub.example.net/token-1");
         test::write_all(paths.settings_file, text);
       }},
      {"servers stored plain, each with its document", paths.servers_file, "secret-a",
       [&] {
         std::string list;
         write_servers_compact(list, test::inline_document_servers());
         test::write_all(paths.servers_file, list);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_earlier_run(paths);
    c.write_earlier_form();
    // Without this check the search after the save could pass simply because the plain text had
    // never been there.
    ASSERT_NE(test::read_all(c.file).find(c.plain), std::string::npos);
    auto state = start();
    ASSERT_FALSE(data_of(*state).last_error);
    ASSERT_TRUE(persist_state_transaction(*state, std::nullopt));
    const std::string now = test::read_all(c.file);
    EXPECT_EQ(now.find(c.plain), std::string::npos) << now;
    // The plain text being gone is not enough, since a dropped value would also pass; the prefix
    // shows that sealed values are in the file.
    EXPECT_NE(now.find(kProtectedPrefix), std::string::npos);
  }
}

TEST_F(StartupLoad, ProxyLease) {
  const WindowsProxyState saved{1, "127.0.0.1:2080", std::nullopt};
  const std::string version_1 = serialize_windows_proxy_lease({1, saved});
  const std::string path = paths.proxy_lease_file.string();
  struct Case {
    const char* name;
    std::string lease;
    Status restore_result;
    // Whether the restore must be reached. A restore that fails still counts as called, while a
    // lease that is refused beforehand does not.
    bool restored;
    std::optional<std::string> error;  // after "failed to recover Windows system proxy: "
  } cases[] = {
      {"version 1", version_1, ok(), true, std::nullopt},
      {"restore fails", version_1, fail("registry refused"), true, "registry refused"},
      {"version 2", serialize_windows_proxy_lease({2, saved}), ok(), false,
       "unsupported Windows proxy lease version 2 at " + path},
      {"not a lease", "{\"version\":1}", ok(), false,
       "invalid Windows proxy lease " + path + ": " + parse_windows_proxy_lease_json("{\"version\":1}").error().message},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(paths.base_dir);
    SetUp();
    test::write_all(paths.proxy_lease_file, c.lease);
    // Clears the calls of the previous case. The object stays where it is, so setting its result
    // before the start is enough.
    restore = FakeRestore{};
    restore.result = c.restore_result;

    auto state = start();
    const std::optional<std::string> expected =
        c.error ? std::optional<std::string>("failed to recover " + std::string(platform::system_proxy_name()) + ": " + *c.error) : std::nullopt;
    EXPECT_EQ(data_of(*state).last_error, expected);
    if (c.restored) {
      ASSERT_EQ(restore.calls.size(), 1u);
      EXPECT_EQ(restore.calls[0].first, saved);
      EXPECT_EQ(restore.calls[0].second, paths.proxy_lease_file);
    } else {
      // The lease never reached the restore, so the error in the table comes from reading the
      // lease and not from the proxy.
      EXPECT_TRUE(restore.calls.empty());
    }
    if (expected) {
      EXPECT_EQ(logged(*expected), 1u);
      EXPECT_EQ(test::read_all(paths.proxy_lease_file), c.lease);  // kept for the next start
    } else {
      EXPECT_EQ(logged("restored " + std::string(platform::system_proxy_name()) + " from startup lease"), 1u);
    }
  }
}

// The desktop's proxy settings refuse changes at the start-up (a start at
// login, before the settings service takes them): the lease an earlier run
// left stays, and the next connect tries it again before it refuses.
TEST_F(StartupLoad, ALeaseTheStartUpCouldNotPutBackIsTriedAgainByTheNextConnect) {
  using Setting = platform::ProxySetting;
  const std::string locked = std::string(platform::proxy_setting_name(Setting::Server)) + " is locked";
  const std::string failure = "failed to recover " + std::string(platform::system_proxy_name()) + ": " + locked;
  const std::string refused =
      std::string(platform::system_proxy_name()) + " could not be restored; connection start was cancelled";
  const struct Case {
    const char* name;
    bool accepted_later;
  } cases[] = {{"the settings take changes by the connect", true}, {"they still refuse them", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(paths.base_dir);
    SetUp();
    // A simulated set of proxy settings under the real restore code, where the other tests use
    // FakeRestore; the point here is how the lease and the settings change together.
    test::FakeSystemProxy proxy;
    proxy.set(Setting::Enable, std::uint32_t{1});
    proxy.set(Setting::Server, std::string("proxy.corp.example:3128"));
    // An earlier run ended with the proxy on its port.
    ASSERT_TRUE(runtime::set_windows_proxy_with_lease(proxy, 2080, false, paths.proxy_lease_file));
    // Kept to show that neither failed attempt rewrites the lease, which is what still holds the
    // user's own proxy.
    const std::string lease_text = test::read_all(paths.proxy_lease_file);
    // Just the server setting refuses changes, so the restore fails on that one and the error
    // names it.
    proxy.fail_changes_of(Setting::Server);

    TovraAppState state(paths);
    load_state_at_start(state, [&](const WindowsProxyState& original, const fs::path& lease) {
      return runtime::restore_windows_proxy(proxy, original, lease);
    });
    EXPECT_EQ(data_of(state).last_error, failure);
    // Fatal, because the connect below can retry only from a lease that is still there.
    ASSERT_EQ(test::read_all(paths.proxy_lease_file), lease_text);

    if (c.accepted_later) proxy.stop_failing();
    // The connect's own step: it tries the lease again and reports a failure instead of going on
    // over settings it could not put back.
    const Status connect = runtime::ensure_proxy_lease_cleared(state, proxy);
    if (c.accepted_later) {
      ASSERT_TRUE(connect) << connect.error().message;
      EXPECT_EQ(proxy.value(Setting::Server), platform::ProxyValue(std::string("proxy.corp.example:3128")));
      EXPECT_EQ(proxy.value(Setting::Enable), platform::ProxyValue(std::uint32_t{1}));
      EXPECT_FALSE(fs::exists(paths.proxy_lease_file));
      EXPECT_EQ(logged("restored " + std::string(platform::system_proxy_name()) + " from startup lease"), 1u);
    } else {
      ASSERT_FALSE(connect);
      // The refusal comes first and the cause after it, with the same text that the start
      // reported.
      EXPECT_EQ(connect.error().message, refused + "; " + failure);
      // Still the address the earlier run had set on port 2080, so the refused restore changed
      // nothing here.
      EXPECT_EQ(proxy.value(Setting::Server), platform::ProxyValue(std::string("127.0.0.1:2080")));
      EXPECT_EQ(test::read_all(paths.proxy_lease_file), lease_text);
      EXPECT_EQ(logged(failure), 2u) << "the start-up and the connect";
    }
  }
}

TEST_F(StartupLoad, SecretsOfAnotherUserAreReportedAndKeptAsStored) {
  std::string settings_text;
  std::string servers_text;
  {
    // Seals the values under another configuration home. When the scope ends the fixture's own
    // home applies again, and the stored texts become those of a different user.
    test::ScopedConfigHome owner(dir / "owner");
    TovraSettings s = default_settings();  // an old schema: start-up migrates and writes it
    s.socks_password = "their-password";
    s.subscription_url = "https://sub.example.org/their-token";
    settings_text = *serialize_settings(s);
    servers_text = *serialize_servers({server("a")});
  }
  // Reads the stored text straight from the JSON without unsealing it, so that the tests below can
  // compare the sealed form exactly.
  const auto stored = [](const std::string& text, const std::string& key) {
    return *json::parse(text)->get_string(key);
  };
  const std::string stored_password = stored(settings_text, "socks_password");
  const std::string stored_url = stored(settings_text, "subscription_url");
  const std::string stored_raw = *json::parse(servers_text)->as_array()[0].get_string("raw");
  // Finds out whether the protection depends on the configuration home at all; where the value
  // still opens, the situation this test needs cannot be set up.
  auto refused = unprotect_value(stored_password);
  if (refused) GTEST_SKIP() << "this system's protection does not follow XDG_CONFIG_HOME";
  const std::string reason = refused.error().message;

  test::write_all(paths.settings_file, settings_text);
  test::write_all(paths.servers_file, servers_text);
  auto state = start();
  AppStateData d = data_of(*state);
  ASSERT_TRUE(d.last_error);
  const std::string& error = *d.last_error;
  EXPECT_NE(error.find("socks_password"), std::string::npos) << error;
  EXPECT_NE(error.find("subscription_url"), std::string::npos) << error;
  EXPECT_NE(error.find("server pool"), std::string::npos) << error;
  EXPECT_NE(error.find(reason), std::string::npos) << error;
  // In memory an unreadable secret is empty, and a server whose link cannot be opened stays in the
  // list with a null raw. A save must not take these for the user's new values.
  EXPECT_EQ(d.settings.socks_password, "");
  EXPECT_EQ(d.settings.subscription_url, "");
  ASSERT_EQ(d.servers.size(), 1u);
  EXPECT_TRUE(d.servers[0].raw.is_null());

  // The migration write at start and a later automatic write keep them.
  const auto check_kept = [&] {
    const std::string settings_now = test::read_all(paths.settings_file);
    EXPECT_EQ(stored(settings_now, "socks_password"), stored_password);
    EXPECT_EQ(stored(settings_now, "subscription_url"), stored_url);
    EXPECT_EQ(*json::parse(test::read_all(paths.servers_file))->as_array()[0].get_string("raw"), stored_raw);
  };
  // Schema 3 on disk proves that the start did rewrite the file, so the sealed texts checked next
  // were carried through a real write.
  EXPECT_EQ(parse_settings_json(test::read_all(paths.settings_file))->settings_schema_version, 3u);
  check_kept();
  // A changed theme forces a second write of the settings while the secrets in memory are still
  // empty.
  state->data.with([](AppStateData& s) { s.settings.theme = "frost"; });
  ASSERT_TRUE(persist_state_transaction(*state, std::nullopt));
  check_kept();

  // The owner still reads them.
  test::ScopedConfigHome owner(dir / "owner");
  auto settings = parse_settings_json(test::read_all(paths.settings_file));
  ASSERT_TRUE(settings);
  // The new theme next to the old password shows both halves: another user's change was saved, and
  // the owner's secrets can still be opened.
  EXPECT_EQ(settings->theme, "frost");
  EXPECT_EQ(settings->socks_password, "their-password");
  EXPECT_EQ(settings->subscription_url, "https://sub.example.org/their-token");
  auto servers = parse_servers_json(test::read_all(paths.servers_file));
  ASSERT_TRUE(servers);
  EXPECT_EQ((*servers)[0].raw, server("a").raw);
}

}  // namespace
}  // namespace tovra::shell
