#include "desktop/subscriptions/subscription_apply.h"

#include <gtest/gtest.h>

#include <memory>

#include "desktop/servers/server_identity.h"
#include "desktop/state/store/settings_commands.h"
#include "desktop/state/store/state_transaction.h"
#include "tests/support/fake_runtime.h"
#include "tests/support/protect_env.h"
#include "tests/support/records.h"
#include "tests/support/temp_dir.h"

namespace tovra::subscriptions {
namespace {

using state::AppStateData;
using state::TovraServer;

// A server as an import gives it: id by position, outbound with a uuid.
TovraServer imported(std::size_t position, const std::string& host, const std::string& uuid = "u1") {
  TovraServer s = test::outbound_server("srv-" + std::to_string(position), host);
  test::set_raw_member(s, "uuid", uuid);
  return s;
}

class Apply : public testing::Test {
 protected:
  // Stored: srv-1 a, srv-2 b, manual-1 m; b selected.
  void SetUp() override {
    AppStateData d = state::initial_runtime_state();
    TovraServer manual = test::outbound_server("manual-1", "m");
    d.servers = {imported(1, "a"), imported(2, "b"), manual};
    d.selected_server_id = "srv-2";
    d.settings.selected_server_id = "srv-2";
    std::filesystem::create_directories(dir.path() / "data" / "logs");
    state = std::make_unique<state::TovraAppState>(state::AppPaths::under(dir.path() / "data"), std::move(d));
    ASSERT_TRUE(state::persist_state_transaction(*state, std::string("hwid-1")));
  }
  void connect_to(const std::string& id) {
    const AppStateData d = state->data.copy();
    for (const auto& s : d.servers)
      if (s.id == id) app.runtime.simulate_running(*state, s, d.settings);
  }
  Result<state::AppSnapshot> apply(std::vector<TovraServer> list, SubscriptionOrigin origin,
                                   std::string premium = "") {
    state::SubscriptionMeta meta;
    meta.title = "New";
    meta.premium_features = std::move(premium);
    return apply_subscription_servers(app.handle, *state, std::move(list), meta, "https://sub.example/", origin,
                                      1234);
  }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& s : state->data.copy().servers) out.push_back(s.id + "=" + s.address);
    return out;
  }

  test::TempDir dir;
  test::ScopedConfigHome home{dir / "config-home"};
  test::FakeApp app;
  std::unique_ptr<state::TovraAppState> state;
};

TEST_F(Apply, SelectionFollowsTheServerAcrossARefresh) {
  struct Case {
    const char* name;
    std::vector<TovraServer> list;
    SubscriptionOrigin origin;
    std::string selected;
  };
  const std::vector<Case> cases = {
      // b's credentials changed: same protocol, address, port and name keep it selected.
      {"changed credentials", {imported(1, "c"), imported(2, "d"), imported(3, "b", "u-new")}, SubscriptionOrigin::RefreshNow,
       "srv-3"},
      // b is gone, and "srv-2" now names another server: the first is selected.
      {"selected gone", {imported(1, "x"), imported(2, "y")}, SubscriptionOrigin::DueRefresh, "srv-1"},
      {"new address selects the first", {imported(1, "c"), imported(2, "b")}, SubscriptionOrigin::NewAddress, "srv-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto snap = apply(c.list, c.origin);
    ASSERT_TRUE(snap.has_value()) << snap.error().message;
    const AppStateData d = state->data.copy();
    EXPECT_EQ(d.selected_server_id, c.selected);
    EXPECT_EQ(d.subscription.title, "New");
    EXPECT_EQ(d.settings.last_subscription_update_ms, 1234u);
    // The hand-added server stays, after the provider's.
    ASSERT_EQ(d.servers.size(), c.list.size() + 1);
    EXPECT_EQ(d.servers.back().id, "manual-1");
    EXPECT_EQ(d.servers.back().order, c.list.size());
    EXPECT_TRUE(app.runtime.starts().empty());
  }
}

TEST_F(Apply, RunningConnectionRestartsOnlyWhenItMust) {
  struct Case {
    const char* name;
    std::vector<TovraServer> list;
    std::string premium;
    bool restarts;
    std::string active;
  };
  const std::string doh =
      R"({"doh": {"enabled": true, "server": "https://dns.provider.example/dns-query"}})";
  const std::vector<Case> cases = {
      {"same server, same settings", {imported(1, "z"), imported(2, "b")}, "", false, "srv-2"},
      {"server changed", {imported(1, "b", "u-new")}, "", true, "srv-1"},
      {"profile changes the DNS", {imported(1, "z"), imported(2, "b")}, doh, true, "srv-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    state->data.with([](AppStateData& d) {
      d.settings.provider_route = true;
      d.settings.routing_profile = "provider";
      d.settings.premium_route_rules = {json::Object{{"domain", json::Array{"x.example"}}, {"action", "reject"}}};
    });
    app.runtime.clear_calls();
    connect_to("srv-2");
    auto snap = apply(c.list, SubscriptionOrigin::DueRefresh, c.premium);
    ASSERT_TRUE(snap.has_value()) << snap.error().message;
    EXPECT_EQ(app.runtime.starts().size(), c.restarts ? 1u : 0u);
    EXPECT_EQ(state->data.copy().active_server_id, c.active);
  }
}

TEST_F(Apply, ASaveMadeBeforeARefreshWritesOnlyTheKeysTheUserChanged) {
  // The page's snapshot; then a refresh whose profile changes two settings.
  const state::AppSnapshot seen = state::build_snapshot(app.handle, *state);
  ASSERT_TRUE(apply({imported(1, "a"), imported(2, "b")}, SubscriptionOrigin::DueRefresh,
                    R"({"notifyBeforeExpireDays": 10, "connectionStyle": "compact"})"));
  const state::TovraSettings refreshed = state->data.copy().settings;
  ASSERT_EQ(refreshed.subscription_expire_days, 10u);
  ASSERT_EQ(refreshed.connect_button_mode, "compact");
  ASSERT_NE(seen.settings.connect_button_mode, "compact");
  const std::uint64_t refreshed_version = state::build_snapshot(app.handle, *state).settings_version;
  ASSERT_GT(refreshed_version, seen.settings_version);

  // The user changed the theme on the page made from the older snapshot.
  auto saved = state::save_settings(app.handle, *state,
                                    state::SettingsEdits{seen.settings_version, json::Object{{"theme", "aurora"}}});
  ASSERT_TRUE(saved) << saved.error().message;
  state::TovraSettings expected = refreshed;
  expected.theme = "aurora";
  EXPECT_EQ(state->data.copy().settings, expected);
  EXPECT_EQ(*state::parse_settings_json(test::read_all(state->paths.settings_file)), expected);
  // The answer is the snapshot after the save.
  EXPECT_EQ(saved->settings, expected);
  EXPECT_GT(saved->settings_version, refreshed_version);
}

TEST_F(Apply, RefusalsChangeNothing) {
  const auto before = test::state_files(state->paths);
  const auto ids_before = ids();
  auto r = apply({}, SubscriptionOrigin::RefreshNow);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, kNoServersKept);

  connect_to("srv-2");
  // "srv-2" names an unrelated server in the new list: a position is no
  // identity, so the connection is not moved onto it.
  for (const auto& list : {std::vector<TovraServer>{imported(1, "x")},
                           std::vector<TovraServer>{imported(1, "x"), imported(2, "y")}}) {
    r = apply(list, SubscriptionOrigin::DueRefresh);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, kNoActiveReplacement);
  }
  EXPECT_EQ(state->data.copy().active_server_id, "srv-2");
  EXPECT_EQ(ids(), ids_before);
  EXPECT_EQ(test::state_files(state->paths), before);
  EXPECT_TRUE(app.runtime.starts().empty());
}

TEST_F(Apply, NoConnectionMeansNoActiveServer) {
  state->data.with([](AppStateData& d) { d.active_server_id = "srv-2"; });
  auto snap = apply({imported(1, "b")}, SubscriptionOrigin::Startup);
  ASSERT_TRUE(snap.has_value()) << snap.error().message;
  EXPECT_FALSE(state->data.copy().active_server_id.has_value());
}

TEST(ApplyLookups, ById) {
  std::vector<TovraServer> list = {imported(1, "a"), imported(2, "b")};
  EXPECT_EQ(find_server_by_id(list, "srv-2")->address, "b.example.net");
  EXPECT_FALSE(find_server_by_id(list, "SRV-2").has_value());
  EXPECT_FALSE(find_server_by_id(list, std::nullopt).has_value());
  auto fp = staged_server_fingerprint(list, "srv-2");
  ASSERT_TRUE(fp.has_value());
  EXPECT_EQ(find_server_id_by_fingerprint(list, *fp), "srv-2");
  EXPECT_FALSE(find_server_id_by_fingerprint(list, "00").has_value());
}

}  // namespace
}  // namespace tovra::subscriptions
