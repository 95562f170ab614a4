// A state file that could not be read at start-up, through the commands
// that write the state: each either answers with that file's blocked-file
// text and changes nothing (in memory, on disk, in the registration), or
// does what it says without that file and leaves its start-up warning in
// view. The warning goes once the user replaces the file by a restore. A
// backup is never exported over the last good one in that state.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json/reader.h"
#include "common/json/value.h"
#include "common/text/path_text.h"
#include "desktop/shell/backup.h"
#include "desktop/shell/dispatcher.h"
#include "desktop/shell/messages.h"
#include "desktop/shell/startup_load.h"
#include "desktop/state/records/protected_value.h"
#include "desktop/state/store/routing_profiles.h"
#include "desktop/state/store/snapshot.h"
#include "desktop/state/store/state_transaction.h"
#include "tests/support/fake_runtime.h"
#include "tests/support/protect_env.h"
#include "tests/support/records.h"
#include "tests/support/temp_dir.h"

namespace tovra::shell {
namespace {

namespace fs = std::filesystem;
using state::AppStateData;

enum class Damaged { settings, servers, subscription };

constexpr std::string_view kDamagedBytes = "{\"damaged\": [1, 2,";
constexpr const char* kLink = "vless://0b6c1d52-aaaa-4bbb-8ccc-123456789abc@a.example.net:443?security=tls#A";

std::string json_text(std::string_view text) {
  std::string out;
  json::write_string(out, text);
  return out;
}

class BlockedStateFiles : public ::testing::Test {
 protected:
  // A data folder whose `damaged` file holds bytes that do not parse, the
  // others good, loaded as start-up loads it. `with_backup`: a backup was
  // exported from the good state before the damage (`earlier_backup`).
  void start(Damaged damaged, bool with_backup = false) {
    dir = std::make_unique<test::TempDir>();
    home = std::make_unique<test::ScopedConfigHome>(dir->path() / "config-home");
    fake = std::make_unique<test::FakeApp>();
    state = std::make_unique<state::TovraAppState>(state::AppPaths::under(dir->path() / "data"));
    const state::AppPaths& p = state->paths;
    fs::create_directories(p.logs_dir);
    // A good state first: servers, settings and metadata as a save left them.
    state->data.with([](AppStateData& d) {
      d.servers = std::vector<state::TovraServer>{test::server("kept-1"), test::server("kept-2")};
      d.selected_server_id = "kept-1";
      d.subscription.title = "Provider";
    });
    ASSERT_TRUE(state::persist_state_transaction(*state, std::nullopt));
    if (with_backup) {
      const Result<std::string> exported = export_backup(fake->handle, *state);
      ASSERT_TRUE(exported) << exported.error().message;
      earlier_backup = test::read_all(fs::path(*exported));
    }
    damaged_file = damaged == Damaged::settings  ? p.settings_file
                   : damaged == Damaged::servers ? p.servers_file
                                                 : p.subscription_file;
    test::write_all(damaged_file, std::string(kDamagedBytes));
    load_state_at_start(*state, [](const state::WindowsProxyState&, const fs::path&) { return ok(); });
    warning = state->data.with([](const AppStateData& d) { return d.last_error; });
    ASSERT_TRUE(warning.has_value());
    dispatcher = std::make_unique<Dispatcher>(fake->handle, *state, command_table());
  }

  CommandReply run(std::string_view name, std::string_view args_json) {
    auto args = json::parse(args_json);
    EXPECT_TRUE(args.has_value());
    std::optional<CommandReply> reply;
    dispatcher->dispatch_command(name, args.value_or(json::Object{}), [&](CommandReply r) { reply = std::move(r); });
    fake->pool.wait_idle();
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(fail("no reply"));
  }

  // The settings as the interface sends them back, with another theme.
  std::string settings_args() {
    json::Value settings = settings_to_value(state->data.with([](const AppStateData& d) { return d.settings; }));
    settings.as_object().set("theme", "frost");
    return R"({"settings":)" + json::to_compact(settings) + "}";
  }
  // The routing profile as exported now, with QUIC blocked.
  std::string profile_args() {
    auto path = state::export_routing_profile(*state);
    EXPECT_TRUE(path.has_value());
    json::Value profile = *json::parse(test::read_all(fs::path(path.value_or(""))));
    profile.as_object().set("block_quic", true);
    return R"({"text":)" + json_text(json::to_compact(profile)) + "}";
  }

  // What a command may not change when it is refused.
  std::string dump() {
    const AppStateData d = state->data.copy();
    std::string out = json::to_compact(settings_to_value(d.settings));
    state::write_servers_compact(out, d.servers);
    out += state::subscription_meta_compact(d.subscription);
    out += "|" + d.selected_server_id.value_or("-") + "|" + d.last_error.value_or("-");
    return out;
  }

  std::unique_ptr<test::TempDir> dir;
  std::unique_ptr<test::ScopedConfigHome> home;
  std::unique_ptr<test::FakeApp> fake;
  std::unique_ptr<state::TovraAppState> state;
  std::unique_ptr<Dispatcher> dispatcher;
  fs::path damaged_file;
  std::optional<std::string> warning;
  std::string earlier_backup;
};

TEST_F(BlockedStateFiles, CommandsRefuseOrKeepTheWarning) {
  struct Case {
    const char* label;
    Damaged damaged;
    const char* command;
    std::string args;  // "settings" and "profile": made from the state loaded
    std::string_view refusal;  // empty: the command succeeds
  };
  const std::string add_link = R"({"link":)" + json_text(kLink) + "}";
  const Case cases[] = {
      {"launch at login, settings", Damaged::settings, "set_launch_at_login", R"({"enabled":true})",
       state::kSettingsFileBlocked},
      {"add a link, settings", Damaged::settings, "add_link", add_link, state::kSettingsFileBlocked},
      {"preset, settings", Damaged::settings, "apply_routing_preset", R"({"preset":"ads_block"})",
       state::kSettingsFileBlocked},
      {"clear the subscription, settings", Damaged::settings, "clear_subscription", "{}", state::kSettingsFileBlocked},
      {"add a link, servers", Damaged::servers, "add_link", add_link, state::kServersFileBlocked},
      {"save settings, servers", Damaged::servers, "save_settings", "settings", {}},
      {"preset, servers", Damaged::servers, "apply_routing_preset", R"({"preset":"ads_block"})", {}},
      {"routing profile, servers", Damaged::servers, "import_routing_profile_from_json", "profile", {}},
      {"launch at login, servers", Damaged::servers, "set_launch_at_login", R"({"enabled":true})", {}},
      {"save settings, subscription", Damaged::subscription, "save_settings", "settings", {}},
      {"clear the subscription, subscription", Damaged::subscription, "clear_subscription", "{}", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    start(c.damaged);
    const std::string before = dump();
    const test::StateFiles files_before = test::state_files(state->paths, /*with_journal=*/true);

    const std::string args = c.args == "settings" ? settings_args() : c.args == "profile" ? profile_args() : c.args;
    const CommandReply reply = run(c.command, args);
    if (!c.refusal.empty()) {
      EXPECT_EQ(reply, CommandReply(fail(std::string(c.refusal))));
      EXPECT_EQ(dump(), before);
      EXPECT_EQ(test::state_files(state->paths, true), files_before);
      EXPECT_TRUE(fake->launch_at_login.calls().empty());
      continue;
    }
    if (!reply) {
      ADD_FAILURE() << reply.error().message;
      continue;
    }
    EXPECT_EQ(test::read_all(damaged_file), kDamagedBytes);
    // A reply of null (launch at login) shows the warning in the next snapshot.
    const state::AppSnapshot snapshot = state::build_snapshot(fake->handle, *state);
    EXPECT_NE(snapshot.last_error.value_or("").find(*warning), std::string::npos) << snapshot.last_error.value_or("");
    if (*reply != "null") {
      const Result<json::Value> replied = json::parse(*reply);
      const std::string* shown = replied ? replied->get_string("last_error") : nullptr;
      EXPECT_NE(std::string(shown ? *shown : "").find(*warning), std::string::npos) << *reply;
    }
  }
}

// The backup the start-up warning asks for is the one made before the
// damage: an export now would hold the defaults loaded in its place.
TEST_F(BlockedStateFiles, AnExportIsRefusedAndKeepsTheEarlierBackup) {
  const struct {
    Damaged damaged;
    const char* file;
  } cases[] = {
      {Damaged::settings, "settings.json"},
      {Damaged::servers, "servers.json"},
      {Damaged::subscription, "subscription.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    start(c.damaged, /*with_backup=*/true);
    const fs::path backup = state->paths.logs_dir / kBackupFileName;

    EXPECT_EQ(run("export_backup", "{}"), CommandReply(fail(msg::backup_refused_blocked(c.file))));
    EXPECT_EQ(test::read_all(backup), earlier_backup);

    // Restored from that backup, nothing is blocked, and an export writes
    // the user's records again.
    auto restored = restore_backup_from_json(fake->handle, *state, earlier_backup);
    ASSERT_TRUE(restored) << restored.error().message;
    const CommandReply reply = run("export_backup", "{}");
    ASSERT_TRUE(reply) << reply.error().message;
    const Result<json::Value> written = json::parse(test::read_all(backup));
    ASSERT_TRUE(written) << written.error().message;
    std::vector<std::string> ids;
    if (const json::Value* servers = written->get("servers"); servers != nullptr && servers->is_array()) {
      for (const json::Value& s : servers->as_array()) ids.push_back(s.get_string("id") ? *s.get_string("id") : "?");
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"kept-1", "kept-2"}));
    const json::Value* subscription = written->get("subscription");
    ASSERT_NE(subscription, nullptr);
    EXPECT_EQ(subscription->get_string("title") ? *subscription->get_string("title") : "-", "Provider");
  }
}

TEST_F(BlockedStateFiles, ARestoreReplacesTheFileAndEndsTheWarning) {
  start(Damaged::servers, /*with_backup=*/true);
  auto snapshot = restore_backup_from_json(fake->handle, *state, earlier_backup);
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  // What is left to say is where the damaged content was kept.
  ASSERT_TRUE(snapshot->last_error.has_value());
  EXPECT_EQ(snapshot->last_error->find(*warning), std::string::npos) << *snapshot->last_error;
  EXPECT_TRUE(snapshot->last_error->starts_with("servers.json could not be read at start-up; its former content"))
      << *snapshot->last_error;
  EXPECT_NE(test::read_all(damaged_file), kDamagedBytes);
}

// A restore whose backup holds a secret of another user says so, and where
// the file it replaced was kept as well: each on its own line, the copy by
// its whole path.
TEST_F(BlockedStateFiles, ARestoreWithAKeptSecretStillNamesTheDamagedCopy) {
  start(Damaged::settings, /*with_backup=*/true);
  std::string stored;
  {
    test::ScopedConfigHome owner(dir->path() / "owner");
    stored = *state::protect_value("https://sub.example.com/token-of-another-user");
  }
  if (state::unprotect_value(stored)) GTEST_SKIP() << "this system's protection does not follow XDG_CONFIG_HOME";
  json::Value backup = *json::parse(earlier_backup);
  json::Value* settings = backup.as_object().find("settings");
  ASSERT_NE(settings, nullptr);
  settings->as_object().set("subscription_url", json::Value(stored));

  auto snapshot = restore_backup_from_json(fake->handle, *state, json::to_compact(backup));
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  std::vector<fs::path> copies;
  for (const auto& e : fs::directory_iterator(state->paths.base_dir)) {
    if (e.path().filename().string().starts_with("settings-damaged-")) copies.push_back(e.path());
  }
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(test::read_all(copies[0]), kDamagedBytes);
  const std::string shown = snapshot->last_error.value_or("");
  const std::size_t line_break = shown.find('\n');
  ASSERT_NE(line_break, std::string::npos) << shown;
  EXPECT_TRUE(shown.starts_with("backup: the protected subscription_url could not be unprotected and is kept as stored: "))
      << shown;
  EXPECT_EQ(shown.substr(line_break + 1),
            "settings.json could not be read at start-up; its former content was kept as " + text::shown_path(copies[0]));
}

}  // namespace
}  // namespace tovra::shell
