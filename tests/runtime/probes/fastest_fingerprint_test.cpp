// The fastest-cache key: which changes of the servers and the probe settings
// make cached latencies stale, and how the runtime re-keys the cache.

#include "desktop/runtime/probes/fastest_fingerprint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "desktop/runtime/core_connection_runtime.h"
#include "tests/support/fake_network_interfaces.h"
#include "tests/support/fake_runtime.h"
#include "tests/support/fake_system_proxy.h"
#include "tests/support/records.h"
#include "tests/support/temp_dir.h"

namespace tovra::runtime {
namespace {

CheckEndpoints local_endpoints() {
  CheckEndpoints e;
  e.public_targets = {"https://127.0.0.1:9/first", "http://127.0.0.1:9/second"};
  return e;
}

state::TovraServer awg_server(const std::string& id) {
  state::TovraServer s = test::bare_server(id, "amneziawg");
  s.raw = *json::parse(R"({"type":"amneziawg","private_key":"k-)" + id + R"("})");
  return s;
}

std::vector<state::TovraServer> two_servers() {
  return {test::outbound_server("a", "alpha"), test::outbound_server("b", "beta")};
}

TEST(FastestFingerprintTest, ChangesExactlyWithWhatTheMeasurementDependsOn) {
  using Servers = std::vector<state::TovraServer>;
  struct Case {
    const char* what;
    std::function<void(Servers&, state::TovraSettings&)> change;
    bool changes_key;
  };
  const Case cases[] = {
      {"ping_timeout_ms", [](Servers&, state::TovraSettings& s) { s.ping_timeout_ms += 1; }, true},
      // Stored value, not the clamped one: both are clamped to 1000 ms.
      {"ping_timeout_ms below the clamp", [](Servers&, state::TovraSettings& s) { s.ping_timeout_ms = 1; }, true},
      {"ping_test_url to another target",
       [](Servers&, state::TovraSettings& s) { s.ping_test_url = "http://127.0.0.1:9/mine"; }, true},
      {"ping_test_url dropped from the targets",
       [](Servers&, state::TovraSettings& s) { s.ping_test_url = "not a url"; }, true},
      {"server order", [](Servers& l, state::TovraSettings&) { std::swap(l[0], l[1]); }, true},
      {"server address",
       [](Servers& l, state::TovraSettings&) { l[1] = test::outbound_server("b", "gamma"); }, true},
      {"server id", [](Servers& l, state::TovraSettings&) { l[1].id = "b2"; }, true},
      {"non-AmneziaWG server added",
       [](Servers& l, state::TovraSettings&) { l.push_back(test::outbound_server("c", "gamma")); }, true},
      {"non-AmneziaWG server removed", [](Servers& l, state::TovraSettings&) { l.pop_back(); }, true},
      {"ping method", [](Servers&, state::TovraSettings& s) { s.ping_method = "tcp"; }, false},
      {"health_check_url", [](Servers&, state::TovraSettings& s) { s.health_check_url = "https://x.test/"; }, false},
      {"server name, ping and availability",
       [](Servers& l, state::TovraSettings&) {
         l[0].name = "Renamed";
         l[0].ping = 42;
         l[0].available = false;
       },
       false},
      {"AmneziaWG server added", [](Servers& l, state::TovraSettings&) { l.insert(l.begin(), awg_server("w")); },
       false},
  };
  const CheckEndpoints endpoints = local_endpoints();
  const state::TovraSettings settings = state::default_settings();
  const std::uint64_t base = fastest_fingerprint(two_servers(), settings, endpoints);
  EXPECT_EQ(fastest_fingerprint(two_servers(), settings, endpoints), base);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Servers servers = two_servers();
    state::TovraSettings changed = settings;
    c.change(servers, changed);
    EXPECT_EQ(fastest_fingerprint(servers, changed, endpoints) != base, c.changes_key);
  }
}

TEST(FastestFingerprintTest, PingTestUrlCountsOnlyThroughTheTargetList) {
  const CheckEndpoints endpoints = local_endpoints();
  state::TovraSettings settings = state::default_settings();
  std::vector<std::uint64_t> keys;
  // None of these changes the targets: the last is already the first of them.
  for (const char* url : {"not a url", "ftp://127.0.0.1:9/file", "https://127.0.0.1:9/first"}) {
    settings.ping_test_url = url;
    keys.push_back(fastest_fingerprint(two_servers(), settings, endpoints));
  }
  EXPECT_EQ(keys[0], keys[1]);
  EXPECT_EQ(keys[0], keys[2]);
}

TEST(FastestFingerprintTest, TargetBoundariesAreKept) {
  // The same characters split differently into two targets.
  state::TovraSettings settings = state::default_settings();
  settings.ping_test_url = "not a url";
  CheckEndpoints one, other;
  one.public_targets = {"a", "bc"};
  other.public_targets = {"ab", "c"};
  EXPECT_NE(fastest_fingerprint({}, settings, one), fastest_fingerprint({}, settings, other));
}

class RefreshFastestCacheKeyTest : public ::testing::Test {
 protected:
  RefreshFastestCacheKeyTest() {
    ConnectionEnvironment env;
    env.check_endpoints = local_endpoints();
    env.server_prober = std::make_shared<test::FunctionProber>(
        [](const state::TovraServer&, std::chrono::milliseconds) -> Result<std::uint64_t> {
          return fail(std::string("not probed here"));
        });
    runtime.emplace(proxy, interfaces, std::string("secret"), std::move(env));
    handle.emplace(state::AppHandle{*runtime, fake.launch_at_login, fake.events, fake.pool});
    // Only the keying is looked at: no background measurement is due.
    state.data.with([](state::AppStateData& d) {
      d.servers = two_servers();
      d.settings.fastest_enabled = false;
      d.settings.ping_method = "icmp";
    });
  }

  void refresh() { runtime->refresh_fastest_cache_key(*handle, state); }
  void store_measurement() {
    state.fastest_cache.with([this](state::FastestCache& c) {
      c.latencies = {{"a", 120}, {"b", 9999}};
      c.measured_at = measured;
    });
  }
  std::uint64_t current_key() {
    return state.data.with([](const state::AppStateData& d) {
      return fastest_fingerprint(d.servers, d.settings, local_endpoints());
    });
  }

  test::TempDir dir;
  state::TovraAppState state{state::AppPaths::under(dir / "data")};
  test::FakeSystemProxy proxy;
  test::FakeNetworkInterfaces interfaces;
  test::FakeApp fake;
  std::optional<CoreConnectionRuntime> runtime;
  std::optional<state::AppHandle> handle;
  const std::chrono::steady_clock::time_point measured = std::chrono::steady_clock::now();
};

TEST_F(RefreshFastestCacheKeyTest, AnUnchangedKeyKeepsTheMeasurement) {
  refresh();
  store_measurement();
  // The ping method takes no part in the key.
  state.data.with([](state::AppStateData& d) { d.settings.ping_method = "tcp"; });
  refresh();
  const state::FastestCache cache = state.fastest_cache.copy();
  EXPECT_EQ(cache.fingerprint, current_key());
  EXPECT_EQ(cache.latencies, (std::vector<std::pair<std::string, std::uint64_t>>{{"a", 120}, {"b", 9999}}));
  EXPECT_EQ(cache.measured_at, measured);
}

TEST_F(RefreshFastestCacheKeyTest, AChangedKeyEmptiesTheCacheAndStoresTheNewKey) {
  const std::function<void(state::AppStateData&)> changes[] = {
      [](state::AppStateData& d) { d.settings.ping_timeout_ms = 7000; },
      [](state::AppStateData& d) { d.servers = std::vector<state::TovraServer>{test::outbound_server("a", "alpha")}; },
  };
  for (const auto& change : changes) {
    refresh();
    const std::uint64_t before = state.fastest_cache.copy().fingerprint;
    store_measurement();
    state.data.with(change);
    refresh();
    const state::FastestCache cache = state.fastest_cache.copy();
    EXPECT_TRUE(cache.latencies.empty());
    EXPECT_FALSE(cache.measured_at.has_value());
    EXPECT_NE(cache.fingerprint, before);
    EXPECT_EQ(cache.fingerprint, current_key());
  }
}

}  // namespace
}  // namespace tovra::runtime
