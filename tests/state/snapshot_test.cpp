/*
 * Builds snapshots of the application state through a fake runtime and checks both the resulting
 * struct and its JSON text. Tests put servers, settings and cached latencies into the shared
 * state, call `build()`, and compare what is shown with what was stored. The state and the latency
 * cache are changed separately, and both persist between builds within a test, so a later step
 * starts from what earlier ones left. The checks cover measurements filled in for display only,
 * statistics, the order of runtime calls, and snapshots staying unchanged after the state moves
 * on.
 */
#include <gtest/gtest.h>

#include "desktop/state/store/snapshot.h"

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/json/reader.h"
#include "desktop/state/records/record_io.h"
#include "desktop/state/store/durable.h"
#include "platform/platform.h"
#include "platform/process_mode.h"
#include "tests/support/fake_runtime.h"
#include "tests/support/protect_env.h"
#include "tests/support/temp_dir.h"

namespace tovra::state {
namespace {

TovraServer server(std::string id, std::optional<std::uint64_t> ping = std::nullopt, bool available = true) {
  TovraServer s;
  // The name has to be made before the next line moves `id` away.
  s.name = "Name of " + id;
  s.id = std::move(id);
  s.protocol = "vless";
  s.address = "edge.example.net";
  s.port = 443;
  s.ping = ping;
  s.available = available;
  return s;
}

// Gives each test its own temporary folder, state and fake runtime, so nothing carries over from
// one test to the next.
class SnapshotTest : public ::testing::Test {
 protected:
  AppSnapshot build() { return build_snapshot(app.handle, state); }
  void set_servers(std::vector<TovraServer> servers) {
    state.data.with([&](AppStateData& d) { d.servers = std::move(servers); });
  }
  // Replaces the whole cache, so a latency from an earlier step or case is gone unless it is
  // listed again.
  void set_cache(std::vector<std::pair<std::string, std::uint64_t>> latencies) {
    state.fastest_cache.with([&](FastestCache& c) { c.latencies = std::move(latencies); });
  }
  void set_ping_method(const std::string& method) {
    state.data.with([&](AppStateData& d) { d.settings.ping_method = method; });
  }

  // Declared first because the two members after it take paths inside it. Members are destroyed in
  // reverse order, so the folder outlasts both of them.
  test::TempDir dir;
  test::ScopedConfigHome home{dir / "config-home"};
  TovraAppState state{AppPaths::under(dir / "data")};
  test::FakeApp app;
};

// The member names of the object that starts at `text`, in written order.
std::vector<std::string> keys_in_order(std::string_view text) {
  // The reader works forward from the opening brace, so `text` may run on past the end of the
  // object. That lets a caller pass the rest of a larger document.
  json::TextReader r(text);
  EXPECT_EQ(r.peek_non_ws(), '{');
  r.advance();
  std::vector<std::string> keys;
  std::string key;
  for (bool first = true;; first = false) {
    auto more = r.next_member(key, first);
    // An error ends the loop just as the closing brace does. Malformed text therefore gives a
    // shorter list, which fails the caller's comparison.
    if (!more || !*more) break;
    keys.push_back(key);
    // Steps over the value whole, so keys of nested objects do not get into the list.
    if (!r.skip_value()) break;
  }
  return keys;
}

TEST_F(SnapshotTest, SerialisedFormHasEveryKeyInOrderAndEmbedsTheRecordWriters) {
  state.data.with([](AppStateData& d) {
    d.settings.theme = "aurora";
    d.servers = {server("s1", 120), server("s2")};
    d.subscription.title = "Provider";
    d.subscription.expire = 1900000000;
    d.selected_server_id = "s1";
    d.last_stats_error = "clash api unreachable";
  });
  const AppSnapshot snap = build();
  const std::string text = snapshot_json(snap);

  EXPECT_EQ(keys_in_order(text),
            (std::vector<std::string>{"version", "admin", "connected", "connecting", "selected_server_id",
                                      "active_server_id", "settings", "settings_version", "servers", "hwid",
                                      "subscription", "stats", "sing_box_ready", "core_path", "found_cores",
                                      "selected_server_missing_core", "provider_route_ready", "system_locale",
                                      "last_error"}));
  const std::size_t stats_at = text.find("\"stats\":");
  // Must stop the test here, because the offset below means nothing when the key was not found.
  ASSERT_NE(stats_at, std::string::npos);
  // 8 is the length of `"stats":`, so the view starts at the brace of the nested object.
  EXPECT_EQ(keys_in_order(std::string_view(text).substr(stats_at + 8)),
            (std::vector<std::string>{"uptime_seconds", "reconnect_attempts", "pinged_servers", "available_servers",
                                      "average_ping", "fastest_server_id", "fastest_server_name", "fastest_ping",
                                      "upload_bytes", "download_bytes", "active_connections", "tx_packets",
                                      "rx_packets", "last_stats_error"}));

  // The embedded records keep their own key orders.
  std::string settings_text, servers_text, meta_text;
  write_settings_compact(settings_text, snap.settings);
  write_servers_compact(servers_text, snap.servers.to_vector());
  write_subscription_meta(meta_text, snap.subscription, -1);
  // The neighbouring keys are part of the search text. The embedded records must therefore stand
  // complete and in their place, not merely occur somewhere.
  EXPECT_NE(text.find("\"settings\":" + settings_text + ",\"settings_version\":" +
                      std::to_string(snap.settings_version) + ",\"servers\":" + servers_text + ","),
            std::string::npos);
  EXPECT_NE(text.find("\"subscription\":" + meta_text + ",\"stats\":"), std::string::npos);

  const auto v = json::parse(text);
  ASSERT_TRUE(v) << v.error().message;
  // The version is a literal here, so this line has to change together with the version the
  // snapshot reports.
  EXPECT_EQ(*v->get_string("version"), "0.4.15");
  // Elevation and locale depend on the machine running the test, so they are compared with the
  // platform's own answers.
  EXPECT_EQ(v->get("admin")->as_bool(), platform::is_elevated());
  EXPECT_EQ(*v->get_string("system_locale"), platform::user_locale_name());
  EXPECT_EQ(*v->get_string("selected_server_id"), "s1");
  EXPECT_EQ(*v->get("settings")->get_string("theme"), "aurora");
  EXPECT_TRUE(v->get("active_server_id")->is_null());
  EXPECT_TRUE(v->get("last_error")->is_null());
  EXPECT_TRUE(v->get("core_path")->is_null());
  EXPECT_FALSE(v->get("sing_box_ready")->as_bool());
  const json::Value& stats = *v->get("stats");
  // The fastest server comes from the latency cache, which is empty here, so it stays null
  // although s1 has a stored ping. The average uses the stored pings: only s1 has one, which gives
  // 120.
  EXPECT_TRUE(stats.get("fastest_server_id")->is_null());
  EXPECT_TRUE(stats.get("fastest_ping")->is_null());
  EXPECT_EQ(stats.get("average_ping")->as_unsigned(), 120u);
  EXPECT_EQ(*stats.get_string("last_stats_error"), "clash api unreachable");
}

// A fill happens when the method is exactly `http_get`, the server has no stored ping and the
// cache knows its id. It sets both fields: a cached 0 is shown as 1 and available, 12000 as 9999
// and unavailable. Without a fill, `available` keeps its stored value, so a stored ping of 70
// marked unavailable stays that way.
TEST_F(SnapshotTest, PingFillOnlyForHttpGetAndOnlyInTheCopy) {
  struct Case {
    const char* name;
    std::string method;
    std::optional<std::uint64_t> stored_ping;
    bool stored_available;
    std::optional<std::uint64_t> cache_latency;
    std::optional<std::uint64_t> ping;
    bool available;
  };
  const Case cases[] = {
      {"latency 0 shows as 1", "http_get", std::nullopt, true, 0, 1, true},
      {"ordinary latency", "http_get", std::nullopt, false, 150, 150, true},
      {"9998 is still reachable", "http_get", std::nullopt, false, 9998, 9998, true},
      {"9999 is unreachable", "http_get", std::nullopt, true, 9999, 9999, false},
      {"12000 is capped", "http_get", std::nullopt, true, 12000, 9999, false},
      {"stored ping wins", "http_get", 70, false, 20, 70, false},
      {"not in the cache", "http_get", std::nullopt, true, std::nullopt, std::nullopt, true},
      {"tcp leaves it empty", "tcp", std::nullopt, true, 150, std::nullopt, true},
      {"method compared exactly", "HTTP_GET", std::nullopt, false, 150, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_ping_method(c.method);
    set_servers({server("target", c.stored_ping, c.stored_available)});
    // The entry for another server is present in every case, so its latency of 5 would show up if
    // the lookup did not go by id.
    if (c.cache_latency) set_cache({{"other", 5}, {"target", *c.cache_latency}}); else set_cache({{"other", 5}});
    const AppSnapshot snap = build();
    ASSERT_EQ(snap.servers.size(), 1u);
    EXPECT_EQ(snap.servers[0].ping, c.ping);
    EXPECT_EQ(snap.servers[0].available, c.available);
    // The stored list must still hold the values from before the build, since the fill belongs to
    // the snapshot alone.
    state.data.with([&](const AppStateData& d) {
      EXPECT_EQ(d.servers[0].ping, c.stored_ping);
      EXPECT_EQ(d.servers[0].available, c.stored_available);
    });
  }
}

// The servers part of a snapshot's text, as written.
std::string servers_part(const std::string& snapshot_text) {
  // Relies on `hwid` being the key directly after `servers`. The 11 characters skipped below are
  // `,"servers":`.
  const std::size_t begin = snapshot_text.find(",\"servers\":");
  const std::size_t end = snapshot_text.find(",\"hwid\":");
  // An ASSERT cannot be used in a function that returns a value, so a failed search is reported
  // here and an empty string is returned.
  EXPECT_TRUE(begin != std::string::npos && end != std::string::npos && begin < end) << snapshot_text;
  return begin < end && end != std::string::npos ? snapshot_text.substr(begin + 11, end - begin - 11) : "";
}

TEST_F(SnapshotTest, TheServersTextFollowsTheListAndTheMeasurementsAcrossSnapshots) {
  const std::vector<TovraServer> first = {server("s1", 120), server("s2"), server("s3")};
  std::vector<TovraServer> renamed = first;
  renamed[1].name = "Renamed";
  // Takes the list by value, which leaves `first` and `renamed` untouched. Positions 1 and 2 are
  // s2 and s3; s1 keeps its stored 120 throughout and is never filled.
  const auto with_pings = [](std::vector<TovraServer> list, std::optional<std::uint64_t> s2,
                             std::optional<std::uint64_t> s3) {
    list[1].ping = s2;
    list[2].ping = s3;
    return list;
  };
  // Steps build on each other, and each change sets only what differs from the step before. The
  // changed list, for instance, still meets the cache of the second step, where s2 has 80 and s3
  // has 0, so it shows 80 and 1.
  struct Step {
    const char* name;
    std::function<void()> change;
    std::vector<TovraServer> shown;
  };
  const std::vector<Step> steps = {
      {"first measurement",
       [&] {
         set_ping_method("http_get");
         set_servers(first);
         set_cache({{"s2", 50}});
       },
       with_pings(first, 50, std::nullopt)},
      {"new measurement", [&] { set_cache({{"s2", 80}, {"s3", 0}}); }, with_pings(first, 80, 1)},
      {"no fill for tcp", [&] { set_ping_method("tcp"); }, first},
      {"a changed list", [&] {
         set_ping_method("http_get");
         set_servers(renamed);
       },
       with_pings(renamed, 80, 1)},
      {"nothing changed", [] {}, with_pings(renamed, 80, 1)},
  };
  std::vector<std::pair<AppSnapshot, std::string>> taken;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    AppSnapshot snap = build();
    std::string text = snapshot_json(snap);
    std::string expected;
    write_servers_compact(expected, step.shown);
    EXPECT_EQ(servers_part(text), expected);
    // Moved only after the text was made from it; both are kept for the second pass below.
    taken.emplace_back(std::move(snap), std::move(text));
  }
  // Every snapshot keeps the list and measurements it was built from.
  for (std::size_t i = 0; i < taken.size(); ++i) {
    SCOPED_TRACE(steps[i].name);
    // By now the list, the method and the cache have all changed. The first snapshot must still
    // show 50 for s2 although the cache has held 80 since the second step, which fails if a
    // snapshot reads live state when written.
    EXPECT_EQ(snapshot_json(taken[i].first), taken[i].second);
  }
}

// The least latency is picked from the whole cache before the list is consulted. With `gone` at 10
// and `a` at 50, only `a` being listed, the result is no fastest server, not `a`. Entries of 0 and
// 9999 do not take part, even though a 0 is shown as a ping of 1 in the list. Equal latencies go
// to the smaller id, so the order of the cache does not matter.
TEST_F(SnapshotTest, FastestIsTheLeastMeasuredLatencyOfAServerStillListed) {
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::pair<std::string, std::uint64_t>> cache;
    std::vector<std::string> listed;
    std::optional<std::string> id;
    std::optional<std::uint64_t> ping;
  };
  const Case cases[] = {
      {"equal latency: smaller id", "http_get", {{"b", 80}, {"a", 80}}, {"a", "b"}, "a", 80},
      {"equal latency: prefix first", "http_get", {{"ab", 80}, {"a", 80}}, {"ab", "a"}, "a", 80},
      {"0 and 9999 are no measurements", "http_get", {{"a", 0}, {"b", 9999}, {"c", 500}}, {"a", "b", "c"}, "c", 500},
      {"least wins over order", "http_get", {{"a", 300}, {"b", 40}, {"c", 41}}, {"a", "b", "c"}, "b", 40},
      {"filled whatever the method", "tcp", {{"a", 90}}, {"a"}, "a", 90},
      {"fastest server removed", "http_get", {{"gone", 10}, {"a", 50}}, {"a"}, std::nullopt, std::nullopt},
      {"empty cache", "http_get", {}, {"a"}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_ping_method(c.method);
    std::vector<TovraServer> servers;
    for (const std::string& id : c.listed) servers.push_back(server(id));
    set_servers(std::move(servers));
    set_cache(c.cache);
    const RuntimeStats stats = build().stats;
    EXPECT_EQ(stats.fastest_server_id, c.id);
    // `server()` derives the name from the id, so the expected name can be built the same way, and
    // it is absent whenever the id is.
    EXPECT_EQ(stats.fastest_server_name, c.id ? std::optional<std::string>("Name of " + *c.id) : std::nullopt);
    EXPECT_EQ(stats.fastest_ping, c.ping);
  }
}

TEST_F(SnapshotTest, ServerStatisticsAndCounters) {
  // The stored pings alone decide these figures, as nothing is filled in for this method.
  set_ping_method("tcp");
  set_servers({server("zero", 0, true), server("fast", 100, true), server("down-but-pinged", 201, false),
               server("unreachable", 9999, true), server("unmeasured")});
  // Half a second beyond five full seconds, as the uptime is counted in whole seconds. The upper
  // bound below leaves a minute for a slow machine.
  const std::uint64_t connected_at = now_unix_ms() - 5'500;
  state.data.with([&](AppStateData& d) {
    // Packets are the bytes divided by 1200, rounded down. 2399 is the largest count that still
    // gives 1, and 7199 the largest that gives 5.
    d.upload_bytes = 2399;
    d.download_bytes = 1200 * 5 + 1199;
    d.reconnect_attempts = 3;
    d.active_connections = 17;
    d.connected_at_ms = connected_at;
  });
  const RuntimeStats stats = build().stats;
  EXPECT_EQ(stats.pinged_servers, 2u);     // 100 and 201; 0 and 9999 are not measurements
  // The 9999 server is marked available but not counted, and neither is the unmeasured one, which
  // has the mark by default.
  EXPECT_EQ(stats.available_servers, 2u);  // ping 0 and 100, marked available
  EXPECT_EQ(stats.average_ping, 150u);     // 301 / 2 rounded down
  EXPECT_EQ(stats.tx_packets, 1u);
  EXPECT_EQ(stats.rx_packets, 5u);
  EXPECT_EQ(stats.upload_bytes, 2399u);
  EXPECT_EQ(stats.download_bytes, 7199u);
  EXPECT_EQ(stats.reconnect_attempts, 3u);
  EXPECT_EQ(stats.active_connections, 17u);
  EXPECT_GE(stats.uptime_seconds, 5u);
  EXPECT_LT(stats.uptime_seconds, 5u + 60u);

  set_servers({server("unmeasured"), server("zero", 0, true)});
  state.data.with([](AppStateData& d) { d.connected_at_ms = now_unix_ms() + 60'000; });
  const RuntimeStats none = build().stats;
  EXPECT_EQ(none.pinged_servers, 0u);
  EXPECT_EQ(none.available_servers, 1u);
  // With no measured server there is nothing to divide by, so the average is absent rather than 0.
  EXPECT_EQ(none.average_ping, std::nullopt);
  EXPECT_EQ(none.uptime_seconds, 0u);  // a start in the future
  // Without a start time the uptime is 0 as well, not absent.
  state.data.with([](AppStateData& d) { d.connected_at_ms.reset(); });
  EXPECT_EQ(build().stats.uptime_seconds, 0u);
}

TEST_F(SnapshotTest, ConnectedMeansSingBoxOrTheAmneziaWgServiceNotASidecar) {
  // The sidecar record stays set for the rest of the test, so the later changes in `connected`
  // come from the other two records.
  state.data.with([](AppStateData& d) { d.sidecar_process = ChildProcessRecord{7, "xray", 1}; });
  EXPECT_FALSE(build().connected);
  state.data.with([](AppStateData& d) { d.awg_runtime = AwgRuntimeRecord{}; });
  EXPECT_TRUE(build().connected);
  state.data.with([](AppStateData& d) {
    // Cleared so that the sing-box process alone accounts for the connected state below.
    d.awg_runtime.reset();
    d.core_process = ChildProcessRecord{8, "sing-box", 1};
    d.connecting = true;
    d.active_server_id = "s1";
  });
  const AppSnapshot snap = build();
  EXPECT_TRUE(snap.connected);
  // The two flags are independent: a running core does not hide that a connection is still being
  // made.
  EXPECT_TRUE(snap.connecting);
  EXPECT_EQ(snap.active_server_id, "s1");
}

TEST_F(SnapshotTest, AStoppedCoreIsHandedOffBeforeTheStateIsRead) {
  build();
  // The call order without a stopped core, as a baseline: the core's status is asked first and no
  // teardown is handed off.
  EXPECT_EQ(app.runtime.calls(), (std::vector<std::string>{"core_status", "locate_sing_box", "core_readiness"}));

  app.runtime.clear_calls();
  const ChildProcessRecord core{8, "sing-box", 1};
  state.data.with([&](AppStateData& d) { d.core_process = core; });
  app.runtime.kill_core("sing-box stopped unexpectedly");
  const AppSnapshot snap = build();
  // The teardown comes right after the status that revealed the stop and before anything else is
  // asked.
  EXPECT_EQ(app.runtime.calls(), (std::vector<std::string>{"core_status", "hand_off_teardown", "locate_sing_box", "core_readiness"}));
  ASSERT_EQ(app.runtime.teardowns().size(), 1u);
  EXPECT_EQ(app.runtime.teardowns()[0].core_process, core);
  // The same build already shows the result: no connection, and the runtime's message as the last
  // error. No second build is needed to see it.
  EXPECT_FALSE(snap.connected);
  EXPECT_EQ(snap.last_error, "sing-box stopped unexpectedly");
  EXPECT_TRUE(app.events.snapshots().empty());  // building is not emitting
}

TEST_F(SnapshotTest, ShowsTheCoresFoundAndWhatTheSelectedServerLacks) {
  set_servers({server("s1"), server("s2")});
  // The first part is the list of cores found, the second the core that is missing. The fake gives
  // this answer whatever it is asked, so the cases differ only in the server id passed to it.
  app.runtime.set_readiness({{"sing-box", "AmneziaWG"}, "Xray"});
  struct Case {
    std::optional<std::string> selected;
    std::optional<std::string> asked_for;
  };
  // A selection that names no server of the list asks about none.
  for (const Case& c : {Case{"s2", "s2"}, Case{std::nullopt, std::nullopt}, Case{"gone", std::nullopt}}) {
    SCOPED_TRACE(c.selected.value_or("none"));
    state.data.with([&](AppStateData& d) { d.selected_server_id = c.selected; });
    const AppSnapshot snap = build();
    EXPECT_EQ(app.runtime.readiness_asked_for(), c.asked_for);
    EXPECT_EQ(snap.found_cores, (std::vector<std::string>{"sing-box", "AmneziaWG"}));
    EXPECT_EQ(snap.selected_server_missing_core, "Xray");
  }
  const std::string text = snapshot_json(build());
  EXPECT_NE(text.find(R"("found_cores":["sing-box","AmneziaWG"],"selected_server_missing_core":"Xray")"),
            std::string::npos)
      << text;
  // With nothing found and nothing missing, both keys are still written, as an empty array and as
  // null.
  app.runtime.set_readiness({});
  const std::string none = snapshot_json(build());
  EXPECT_NE(none.find(R"("found_cores":[],"selected_server_missing_core":null)"), std::string::npos) << none;
}

TEST_F(SnapshotTest, SingBoxReadyOnlyWhenTheLocatedProgramExists) {
  // The runtime can name a location before the file is there. Until it exists, the path is
  // withheld along with the ready flag.
  const AppSnapshot missing = build();
  EXPECT_FALSE(missing.sing_box_ready);
  EXPECT_EQ(missing.core_path, std::nullopt);

  // The fake runtime locates sing-box in the core folder.
  const std::filesystem::path program = state.paths.core_dir / "sing-box";
  // The contents do not matter here, only that a file exists at the located path.
  test::write_all(program, "binary");
  const AppSnapshot present = build();
  EXPECT_TRUE(present.sing_box_ready);
  // The snapshot holds the path as UTF-8. In C++20 `u8string()` yields `char8_t`, so the bytes are
  // copied into a plain string to compare them.
  const std::u8string u8 = program.u8string();
  EXPECT_EQ(present.core_path, std::string(u8.begin(), u8.end()));
}

TEST_F(SnapshotTest, ProviderRouteReadyWhenAServerCarriesARouteOrRuleSet) {
  struct Case {
    const char* name;
    json::Value route;
    json::Value rule_set;
    bool ready;
  };
  const Case cases[] = {
      {"neither", json::Value(nullptr), json::Value(nullptr), false},
      {"route", json::Value(json::Object{{"outbound", json::Value("direct")}}), json::Value(nullptr), true},
      {"rule set", json::Value(nullptr), json::Value(json::Array{json::Value("geosite-ru")}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TovraServer carrier = server("carrier");
    carrier.provider_route = c.route;
    carrier.provider_rule_set = c.rule_set;
    // The carrier comes second, so looking at only the first server would miss it.
    set_servers({server("plain"), carrier});
    EXPECT_EQ(build().provider_route_ready, c.ready);
  }
}

TEST_F(SnapshotTest, DeviceIdIsCreatedOnceAndUnknownWhileItCannotBeStored) {
  const auto hwid_file = state.paths.hwid_file;
  // A folder where the file should be: nothing can be read or written there.
  std::filesystem::create_directories(hwid_file);
  EXPECT_EQ(build().hwid, "unknown");

  // `remove` deletes a folder only when it is empty, so this also depends on the failed build
  // having left nothing inside.
  std::filesystem::remove(hwid_file);
  const std::string first = build().hwid;
  // The same state object recovers once the path is free: the earlier `unknown` was neither stored
  // nor kept.
  EXPECT_NE(first, "unknown");
  // The file holds exactly the id shown, and the next build must return it again instead of making
  // a new one.
  EXPECT_EQ(test::read_all(hwid_file), first);
  EXPECT_EQ(build().hwid, first);
}

}  // namespace
}  // namespace tovra::state
