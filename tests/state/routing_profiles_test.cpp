#include "desktop/state/store/routing_profiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json/reader.h"
#include "desktop/state/records/settings_migration.h"
#include "desktop/state/store/connection_settings.h"
#include "tests/support/fake_runtime.h"
#include "tests/support/protect_env.h"
#include "tests/support/records.h"
#include "tests/support/temp_dir.h"

namespace tovra::state {
namespace {

namespace fs = std::filesystem;

TovraServer vless_server(const std::string& id) { return test::outbound_server(id, id); }
using test::state_files;

class RoutingProfiles : public testing::Test {
 protected:
  RoutingProfiles() {
    AppStateData data = initial_runtime_state();
    data.servers = {vless_server("a"), vless_server("b")};
    data.selected_server_id = "a";
    data.settings.selected_server_id = "a";
    migrate_settings(data.settings);  // as start-up leaves them
    state = std::make_unique<TovraAppState>(AppPaths::under(dir / "data"), std::move(data));
    fs::create_directories(state->paths.base_dir);
  }

  TovraSettings settings() const { return state->data.copy().settings; }
  // Readable failures: the 81 members as text.
  static std::string text_of(const TovraSettings& s) { return json::to_compact(settings_to_value(s)); }
  void edit_settings(const std::function<void(TovraSettings&)>& f) {
    state->data.with([&](AppStateData& d) { f(d.settings); });
  }
  // A running connection on server a with the current settings.
  void connect() {
    const AppStateData d = state->data.copy();
    app.runtime.simulate_running(*state, d.servers[0], d.settings);
  }
  std::string exe_path() const {
    const fs::path exe = dir / "apps" / "tool.exe";
    if (!fs::exists(exe)) test::write_all(exe, "MZ");
    return exe.string();
  }

  test::TempDir dir;
  test::ScopedConfigHome config{dir / "config"};
  test::FakeApp app;
  std::unique_ptr<TovraAppState> state;
};

// ---- the document ---------------------------------------------------------

TEST(RoutingProfileDocument, ExportWritesTheSliceInItsFixedOrder) {
  TovraSettings s = default_settings();
  s.routing_profile = "balanced";
  s.provider_route = true;
  s.app_rules = {AppRule{"Tool", "C:\\Tools\\tool.exe", "proxy", std::nullopt}};
  s.dns_primary = "9.9.9.9";
  s.theme = "frost";  // outside the slice: not exported
  EXPECT_EQ(routing_profile_export_json(s),
            "{\n"
            "  \"version\": \"0.4.15\",\n"
            "  \"routing_profile\": \"balanced\",\n"
            "  \"provider_route\": true,\n"
            "  \"bypass_lan\": false,\n"
            "  \"dns_hijack\": true,\n"
            "  \"apps_mode\": \"bypass_selected\",\n"
            "  \"app_rules\": [\n"
            "    {\n"
            "      \"name\": \"Tool\",\n"
            "      \"path\": \"C:\\\\Tools\\\\tool.exe\",\n"
            "      \"mode\": \"proxy\",\n"
            "      \"source\": null\n"
            "    }\n"
            "  ],\n"
            "  \"strict_route\": true,\n"
            "  \"block_quic\": false,\n"
            "  \"block_ads\": false,\n"
            "  \"dns_strategy\": \"ipv4_only\",\n"
            "  \"dns_primary\": \"9.9.9.9\",\n"
            "  \"dns_secondary\": \"8.8.8.8\"\n"
            "}");
}

TEST(RoutingProfileDocument, ExportReadsBackToTheSameSlice) {
  TovraSettings s = default_settings();
  s.routing_profile = "streaming";
  s.bypass_lan = true;
  s.dns_hijack = false;
  s.apps_mode = "vpn_selected";
  s.app_rules = {AppRule{"A", "C:\\a.exe", "proxy", "scan"}, AppRule{"B", "C:\\b.exe", "block", std::nullopt}};
  s.strict_route = false;
  s.block_quic = true;
  s.block_ads = true;
  s.dns_strategy = "prefer_ipv6";
  s.dns_secondary = "1.0.0.1";
  auto read = parse_routing_profile_export(routing_profile_export_json(s));
  ASSERT_TRUE(read) << read.error().message;
  TovraSettings target = default_settings();
  target.theme = "frost";
  apply_routing_profile(*read, target);
  TovraSettings expected = s;
  expected.theme = "frost";
  EXPECT_EQ(target, expected);
}

TEST(RoutingProfileDocument, ArrayFormReadsByPosition) {
  auto object = parse_routing_profile_export(
      R"({"version":"1","routing_profile":"global","provider_route":true,"bypass_lan":false,"dns_hijack":true,)"
      R"("apps_mode":"bypass_selected","app_rules":[],"strict_route":false,"block_quic":true,"block_ads":false,)"
      R"("dns_strategy":"ipv4_only","dns_primary":"1.1.1.1","dns_secondary":"8.8.4.4"})");
  auto array = parse_routing_profile_export(
      R"(["1","global",true,false,true,"bypass_selected",[],false,true,false,"ipv4_only","1.1.1.1","8.8.4.4"])");
  ASSERT_TRUE(object) << object.error().message;
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_EQ(*object, *array);
  EXPECT_EQ(array->dns_secondary, "8.8.4.4");

  auto short_array = parse_routing_profile_export(R"(["1","balanced"])");
  ASSERT_TRUE(short_array);
  RoutingProfileExport expected;
  expected.version = "1";
  expected.routing_profile = "balanced";
  EXPECT_EQ(*short_array, expected);  // the missing tail is absent, not false or empty
}

TEST(RoutingProfileDocument, RefusesMalformedDocumentsWithTheReadersText) {
  struct Case {
    const char* text;
    const char* message_start;
  };
  const Case cases[] = {
      {R"({"version":1})", "invalid type: integer `1`, expected a string at line 1"},
      {R"({"dns_hijack":0})", "invalid type: integer `0`, expected a boolean at line 1"},
      {R"({"routing_profile":null})", "invalid type: null, expected a string at line 1"},
      {R"({"dns_hijack":true,"dns_hijack":false})", "duplicate field `dns_hijack` at line 1"},
      {R"({"app_rules":{}})", "invalid type: map, expected a sequence at line 1"},
      {R"({"app_rules":[{"name":"x"}]})", "missing field `path` at line 1"},
      {R"({} x)", "trailing characters at line 1"},
      {"{\n\"block_ads\": \"yes\"}", "invalid type: string \"yes\", expected a boolean at line 2"},
      {R"("global")", "invalid type: string \"global\", expected struct RoutingProfileExport at line 1"},
      {R"({"version":"1")", "EOF while parsing"},
      {R"(["1","global",true,false,true,"bypass_selected",[],false,true,false,"ipv4_only","1","2","extra"])",
       "trailing characters at line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = parse_routing_profile_export(c.text);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().message.starts_with(c.message_start)) << read.error().message;
  }
}

TEST(RoutingProfileDocument, UnknownMembersAreIgnoredAndAbsentOnesKeepTheSetting) {
  auto read = parse_routing_profile_export(
      R"({"premium_route_rules":[{"x":1}],"theme":"dark","routing_profile":"ru_direct","block_quic":true})");
  ASSERT_TRUE(read) << read.error().message;
  TovraSettings s = default_settings();
  s.strict_route = true;
  s.dns_hijack = true;
  s.premium_route_rules = {*json::parse(R"({"keep":true})")};
  s.app_rules = {AppRule{"A", "C:\\a.exe", "proxy", std::nullopt}};
  TovraSettings expected = s;
  apply_routing_profile(*read, s);
  expected.routing_profile = "ru_direct";
  expected.block_quic = true;
  EXPECT_EQ(s, expected);
}

// ---- presets --------------------------------------------------------------

TEST(RoutingPresetTable, SetsItsRowAndLeavesTheRest) {
  // -1: the preset leaves the flag as it was.
  struct Row {
    const char* name;
    int provider_route, bypass_lan, block_quic, block_ads;
    bool resets_xudp;
  };
  const Row rows[] = {
      {"global", 0, 0, 0, 0, true},      {"provider", 1, 1, -1, -1, false}, {"balanced", 1, 1, -1, 0, false},
      {"ru_direct", 1, 1, -1, -1, false}, {"streaming", 0, 1, 0, -1, false}, {"ads_block", 1, 1, -1, 1, false},
  };
  for (const Row& row : rows) {
    for (bool start : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (start ? " from all on" : " from all off"));
      TovraSettings s = default_settings();
      s.routing_profile = "provider_custom";
      s.provider_route = s.bypass_lan = s.block_quic = s.block_ads = start;
      s.xudp_action = "reject";
      s.dns_hijack = s.strict_route = !start;
      s.apps_mode = "vpn_selected";
      s.dns_primary = "9.9.9.9";
      TovraSettings before = s;
      ASSERT_TRUE(apply_routing_preset_to(row.name, s));
      auto expect_flag = [&](bool actual, int wanted, bool was) { EXPECT_EQ(actual, wanted < 0 ? was : wanted == 1); };
      EXPECT_EQ(s.routing_profile, row.name);
      expect_flag(s.provider_route, row.provider_route, start);
      expect_flag(s.bypass_lan, row.bypass_lan, start);
      expect_flag(s.block_quic, row.block_quic, start);
      expect_flag(s.block_ads, row.block_ads, start);
      EXPECT_EQ(s.xudp_action, row.resets_xudp ? "proxy" : "reject");
      // Nothing else moves.
      s.routing_profile = before.routing_profile;
      s.provider_route = before.provider_route;
      s.bypass_lan = before.bypass_lan;
      s.block_quic = before.block_quic;
      s.block_ads = before.block_ads;
      s.xudp_action = before.xudp_action;
      EXPECT_EQ(s, before);
    }
  }
}

TEST(RoutingPresetTable, NamesMatchExactly) {
  for (const char* name : {"Global", " global", "global ", "provider_custom", "", "ads-block"}) {
    SCOPED_TRACE(name);
    TovraSettings s = default_settings();
    auto applied = apply_routing_preset_to(name, s);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message, "unknown routing preset");
    EXPECT_EQ(s, default_settings());
  }
}

// ---- the commands -----------------------------------------------------------

TEST_F(RoutingProfiles, ExportWritesTheFileAndAnswersItsPath) {
  edit_settings([](TovraSettings& s) { s.routing_profile = "balanced"; });
  test::write_all(state->paths.routing_profile_file, "older export, much longer than the new one would be ...");
  auto path = export_routing_profile(*state);
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(fs::path(*path), state->paths.routing_profile_file);
  EXPECT_EQ(test::read_all(state->paths.routing_profile_file), routing_profile_export_json(settings()));
  EXPECT_TRUE(app.runtime.calls().empty());
}

TEST_F(RoutingProfiles, ExportThenImportChangesNothingButPersists) {
  const std::string exe = exe_path();
  edit_settings([&](TovraSettings& s) {
    s.routing_profile = "streaming";
    s.bypass_lan = true;
    s.app_rules = {AppRule{"Tool", exe, "direct", std::nullopt}};
  });
  const TovraSettings before = settings();
  ASSERT_TRUE(export_routing_profile(*state));
  auto snapshot = import_routing_profile_from_json(app.handle, *state,
                                                   test::read_all(state->paths.routing_profile_file));
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  EXPECT_EQ(text_of(settings()), text_of(before));
  EXPECT_EQ(text_of(snapshot->settings), text_of(before));
  auto stored = parse_settings_json(test::read_all(state->paths.settings_file));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->routing_profile, "streaming");
}

TEST_F(RoutingProfiles, PartialImportKeepsStrictRouteAndDnsHijack) {
  edit_settings([](TovraSettings& s) {
    s.strict_route = true;
    s.dns_hijack = true;
    s.premium_route_rules = {*json::parse(R"({"domain":"example.org"})")};
  });
  TovraSettings expected = settings();
  auto empty = import_routing_profile_from_json(app.handle, *state, "{}");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(text_of(settings()), text_of(expected));

  auto partial = import_routing_profile_from_json(
      app.handle, *state, R"( {"version":"0.1","routing_profile":"Balanced","provider_route":true} )");
  ASSERT_TRUE(partial) << partial.error().message;
  expected.routing_profile = "balanced";  // normalised
  expected.provider_route = true;
  EXPECT_EQ(text_of(settings()), text_of(expected));
  EXPECT_TRUE(settings().strict_route);
  EXPECT_TRUE(settings().dns_hijack);
}

TEST_F(RoutingProfiles, ImportReplacesTheRuleListWhole) {
  const std::string exe = exe_path();
  edit_settings([&](TovraSettings& s) {
    s.app_rules = {AppRule{"One", exe, "proxy", std::nullopt}, AppRule{"Two", exe, "block", std::nullopt}};
  });
  json::Object rule;
  rule.set("name", "Three");
  rule.set("path", exe);
  rule.set("mode", "direct");
  rule.set("source", "manual");
  json::Object doc;
  doc.set("app_rules", json::Value(json::Array{json::Value(rule)}));
  auto replaced = import_routing_profile_from_json(app.handle, *state, json::to_compact(json::Value(doc)));
  ASSERT_TRUE(replaced) << replaced.error().message;
  ASSERT_EQ(settings().app_rules.size(), 1u);
  EXPECT_EQ(settings().app_rules[0].name, "Three");

  auto emptied = import_routing_profile_from_json(app.handle, *state, R"({"app_rules":[]})");
  ASSERT_TRUE(emptied) << emptied.error().message;
  EXPECT_TRUE(settings().app_rules.empty());
}

// Every refusal leaves the data record and the state files as they were and
// reaches no part of the runtime.
TEST_F(RoutingProfiles, RefusedImportsAndPresetsChangeNothing) {
  ASSERT_TRUE(apply_routing_preset(app.handle, *state, "balanced"));  // the state files exist
  connect();
  app.runtime.clear_calls();
  const AppStateData before = state->data.copy();
  const auto files = state_files(state->paths);

  struct Case {
    const char* label;
    std::function<Result<AppSnapshot>()> run;
    std::string message_start;
  };
  auto import = [&](std::string text) {
    return [this, text] { return import_routing_profile_from_json(app.handle, *state, text); };
  };
  const Case cases[] = {
      {"not JSON", import("{"), "EOF while parsing"},
      {"wrong type", import(R"({"strict_route":"no"})"), "invalid type: string \"no\", expected a boolean"},
      {"repeated member", import(R"({"bypass_lan":true,"bypass_lan":true})"), "duplicate field `bypass_lan`"},
      {"trailing text", import(R"({"bypass_lan":true}{})"), "trailing characters"},
      {"invalid value", import(R"({"dns_strategy":""})"), "unsupported DNS strategy: "},
      {"blank apps mode", import(R"({"apps_mode":""})"), "unsupported application routing mode: "},
      {"unknown preset", [&] { return apply_routing_preset(app.handle, *state, "Global"); },
       "unknown routing preset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto result = c.run();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.starts_with(c.message_start)) << result.error().message;
    const AppStateData after = state->data.copy();
    EXPECT_EQ(after.settings, before.settings);
    EXPECT_EQ(after.servers, before.servers);
    EXPECT_EQ(after.selected_server_id, before.selected_server_id);
    EXPECT_EQ(after.active_server_id, before.active_server_id);
    EXPECT_EQ(after.running_connection_settings, before.running_connection_settings);
    EXPECT_EQ(after.core_process, before.core_process);
    EXPECT_EQ(after.connection_generation, before.connection_generation);
    EXPECT_EQ(after.last_error, before.last_error);
    EXPECT_EQ(state_files(state->paths), files);
    EXPECT_TRUE(app.runtime.starts().empty());
    EXPECT_TRUE(app.runtime.teardowns().empty());
  }
}

TEST_F(RoutingProfiles, ImportAndPresetRefuseWhileTheSettingsFileIsBlocked) {
  // As start-up leaves a settings.json it could not read: defaults in memory.
  const std::string damaged = R"({"subscription_url": "https://sub.example.org/x", "dns_primary": )";
  test::write_all(state->paths.settings_file, damaged);
  state->data.with([](AppStateData& d) {
    d.overwrite_blocked.settings = true;
    d.last_error = "settings file is invalid; automatic overwrite was blocked: EOF";
  });
  const AppStateData before = state->data.copy();
  const std::function<Result<AppSnapshot>()> commands[] = {
      [&] { return apply_routing_preset(app.handle, *state, "global"); },
      [&] { return import_routing_profile_from_json(app.handle, *state, R"({"bypass_lan":false})"); },
  };
  for (const auto& run : commands) {
    auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, kSettingsFileBlocked);
    EXPECT_EQ(test::read_all(state->paths.settings_file), damaged);
    EXPECT_EQ(state->data.copy().settings, before.settings);
    EXPECT_EQ(state->data.copy().last_error, before.last_error);
  }
}

TEST_F(RoutingProfiles, ShutdownRefusesBeforeReadingTheDocument) {
  state->shutdown_started = true;
  const TovraSettings before = settings();
  for (auto result : {import_routing_profile_from_json(app.handle, *state, "not json"),
                      apply_routing_preset(app.handle, *state, "nonsense"),
                      apply_routing_preset(app.handle, *state, "global")}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "application shutdown is already in progress");
  }
  EXPECT_EQ(settings(), before);
  EXPECT_FALSE(fs::exists(state->paths.settings_file));
}

TEST_F(RoutingProfiles, PresetIsCommittedAndPersisted) {
  edit_settings([](TovraSettings& s) { s.block_ads = true; s.xudp_action = "reject"; });
  auto snapshot = apply_routing_preset(app.handle, *state, "ru_direct");
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  EXPECT_EQ(snapshot->settings.routing_profile, "ru_direct");
  EXPECT_TRUE(snapshot->settings.block_ads);  // only global and balanced clear it
  auto stored = parse_settings_json(test::read_all(state->paths.settings_file));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->routing_profile, "ru_direct");
  EXPECT_TRUE(stored->provider_route);
  EXPECT_EQ(stored->xudp_action, "reject");

  ASSERT_TRUE(apply_routing_preset(app.handle, *state, "global"));
  EXPECT_EQ(settings().xudp_action, "proxy");
  EXPECT_FALSE(settings().block_ads);
  EXPECT_TRUE(app.runtime.starts().empty());  // nothing was running
}

TEST_F(RoutingProfiles, RunningConnectionRestartsOnlyWhenItsSettingsChange) {
  connect();
  app.runtime.clear_calls();

  // Already global with the global flags: the connection text stays the same.
  auto same = apply_routing_preset(app.handle, *state, "global");
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_TRUE(app.runtime.starts().empty());
  EXPECT_EQ(state->data.copy().active_server_id, "a");

  auto changed = apply_routing_preset(app.handle, *state, "streaming");
  ASSERT_TRUE(changed) << changed.error().message;
  const auto starts = app.runtime.starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].server_id, "a");  // the same server
  EXPECT_EQ(starts[0].settings.routing_profile, "streaming");
  const AppStateData after = state->data.copy();
  EXPECT_EQ(after.active_server_id, "a");
  EXPECT_EQ(after.running_connection_settings, connection_settings_json(after.settings));

  app.runtime.clear_calls();
  auto imported = import_routing_profile_from_json(app.handle, *state, R"({"block_quic":true})");
  ASSERT_TRUE(imported) << imported.error().message;
  ASSERT_EQ(app.runtime.starts().size(), 1u);
  EXPECT_TRUE(app.runtime.starts()[0].settings.block_quic);
}

}  // namespace
}  // namespace tovra::state
