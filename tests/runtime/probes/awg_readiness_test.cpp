// The readiness check of an installed AmneziaWG tunnel over interfaces as
// the test sets them: the status first, then tries until the addresses and
// the routes are there or the window has passed.

#include "desktop/runtime/probes/awg_readiness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>
#include <string>
#include <thread>

#include "platform/facility_names.h"
#include "tests/support/fake_network_interfaces.h"

namespace tovra::runtime {
namespace {

using namespace std::chrono_literals;

net::IpPrefix prefix(std::string_view text) { return *net::parse_ip_prefix(text); }
net::IpAddress address(std::string_view text) { return *net::parse_ip_address(text); }

coreconfig::WireGuardRoutes routes(std::vector<std::string_view> addresses, std::vector<std::string_view> allowed,
                                   bool enabled = true) {
  coreconfig::WireGuardRoutes r;
  for (std::string_view a : addresses) r.interface_addresses.push_back(address(a));
  for (std::string_view n : allowed) r.allowed_ips.push_back(net::masked(prefix(n)));
  r.routes_enabled = enabled;
  return r;
}

TEST(AwgReadiness, ARouteCoversANetworkOfItsFamilyThatLiesWithinIt) {
  const struct Case {
    std::string_view route;
    std::string_view network;
    bool covered;
  } cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8", true},     {"0.0.0.0/0", "10.0.0.0/8", true},
      {"10.1.0.0/16", "10.0.0.0/8", false},   {"10.0.0.0/8", "10.1.0.0/16", true},
      {"10.255.0.0/16", "10.0.0.0/8", false}, {"10.99.0.7/24", "10.99.0.128/25", true},
      {"0.0.0.0/0", "fd00::/64", false},      {"::/0", "10.0.0.0/8", false},
      {"::/0", "fd00::/64", true},            {"fd00::/8", "fd00:1::/32", true},
      {"fd00:1::/32", "fd00::/8", false},     {"192.0.2.80/32", "192.0.2.80/32", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " over " + std::string(c.network));
    EXPECT_EQ(route_covers(prefix(c.route), prefix(c.network)), c.covered);
  }
}

struct Bench {
  test::FakeNetworkInterfaces interfaces;
  bool running = true;
  // What each status run reports as the latest handshake, in turn (the last
  // one again once they are used up); empty: no figure.
  std::vector<std::optional<std::uint64_t>> handshakes;
  int status_runs = 0;
  int sleeps = 0;
  int nudges = 0;
  std::chrono::milliseconds window = 5000ms;
  AwgReadiness readiness() {
    AwgReadiness r;
    r.service_status = [this] {
      const std::size_t at = static_cast<std::size_t>(status_runs++);
      std::optional<std::uint64_t> latest;
      if (!handshakes.empty()) latest = handshakes[std::min(at, handshakes.size() - 1)];
      return AwgServiceReport{running, latest};
    };
    r.now_unix_sec = [] { return std::uint64_t{1'000'000}; };
    r.nudge = [this] { ++nudges; };
    r.handshake_window = 30ms;
    r.interfaces = &interfaces;
    r.alias = "TovraAWG";
    r.window = window;
    r.pause = 1ms;
    r.sleep = [this](std::chrono::milliseconds) { ++sleeps; };
    return r;
  }
};

TEST(AwgReadiness, EachWayToFailOrPass) {
  const struct Case {
    const char* name;
    coreconfig::WireGuardRoutes routes;
    std::vector<std::string_view> addresses;  // the interface's; "none": no interface
    std::vector<std::string_view> installed;
    bool running = true;
    std::optional<std::string> table_failure;
    std::string result;  // the word, or the failure
  } cases[] = {
      {"split routes ready", routes({"10.99.0.2"}, {"10.99.0.0/24", "192.0.2.80/32"}), {"10.99.0.2", "fe80::1"},
       {"10.99.0.0/24", "192.0.2.80/32"}, true, {}, "wireguard_split_routes_ready"},
      {"a default route covers all", routes({"10.99.0.2"}, {"10.0.0.0/8"}), {"10.99.0.2"}, {"0.0.0.0/0"}, true, {},
       "wireguard_split_routes_ready"},
      {"a narrower route does not", routes({"10.99.0.2"}, {"10.0.0.0/8"}), {"10.99.0.2"}, {"10.1.0.0/16"}, true, {},
       "configured AmneziaWG peer routes are not ready"},
      {"an IPv6 network is never covered by an IPv4 route", routes({"10.99.0.2"}, {"fd00::/64"}), {"10.99.0.2"},
       {"0.0.0.0/0"}, true, {}, "configured AmneziaWG peer routes are not ready"},
      {"Table = off skips the routes", routes({"10.99.0.2"}, {"10.0.0.0/8"}, false), {"10.99.0.2"}, {}, true, {},
       "wireguard_interface_ready"},
      {"no allowed network skips the routes", routes({"10.99.0.2"}, {}), {"10.99.0.2"}, {}, true, {},
       "wireguard_interface_ready"},
      {"no configured address: any address passes", routes({}, {}), {"10.99.0.2"}, {}, true, {},
       "wireguard_interface_ready"},
      {"no address at all fails even then", routes({}, {}), {}, {}, true, {},
       "configured AmneziaWG interface addresses are not ready"},
      {"a configured address missing", routes({"10.99.0.2", "fd00::2"}, {}), {"10.99.0.2"}, {}, true, {},
       "configured AmneziaWG interface addresses are not ready"},
      {"the same address in the other family's form is another", routes({"::ffff:10.99.0.2"}, {}), {"10.99.0.2"},
       {}, true, {}, "configured AmneziaWG interface addresses are not ready"},
      {"no interface", routes({"10.99.0.2"}, {}), {"none"}, {}, true, {}, "AmneziaWG interface is unavailable"},
      {"unreadable tables", routes({"10.99.0.2"}, {}), {"10.99.0.2"}, {}, true, "netlink: no answer",
       std::string(platform::operating_system_name()) + " did not report the AmneziaWG interface addresses"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    bench.window = 30ms;
    if (c.addresses != std::vector<std::string_view>{"none"}) {
      auto& listed = bench.interfaces.addresses["TovraAWG"];
      for (std::string_view a : c.addresses) listed.push_back(address(a));
      auto& table = bench.interfaces.interface_route_table["TovraAWG"];
      for (std::string_view p : c.installed) table.push_back(prefix(p));
    }
    bench.interfaces.table_failure = c.table_failure;
    const Result<std::string> ready = awg_ready_check(c.routes, bench.readiness());
    EXPECT_EQ(ready ? *ready : ready.error().message, c.result);
  }
}

// Ready routes are not enough when the engine reports its handshakes: the
// server must have answered one within a WireGuard session's lifetime (180
// s); a missing or old one is nudged and awaited once more. The clock reads
// 1000000.
TEST(AwgReadiness, ARunningTunnelNeedsAYoungHandshakeWhenTheEngineReportsThem) {
  const struct Case {
    const char* name;
    std::vector<std::optional<std::uint64_t>> handshakes;
    std::string result;
    int nudges;
  } cases[] = {
      {"no figure (an engine that cannot be asked)", {}, "wireguard_split_routes_ready", 0},
      {"a handshake 10 s ago", {1'000'000 - 10}, "wireguard_split_routes_ready", 0},
      {"just within the session's life", {1'000'000 - 180}, "wireguard_split_routes_ready", 0},
      {"none yet, then one comes", {0, 0, 1'000'000 - 1}, "wireguard_split_routes_ready", 1},
      {"none ever", {0}, "the AmneziaWG server answered no handshake, so nothing passes through the tunnel; check "
                         "the server's address, its keys and its obfuscation settings (Jc, S1-S4, H1-H4)", 1},
      {"an old one, and no new one", {1'000'000 - 181},
       "the AmneziaWG server's latest handshake was 181 s ago, longer than the 180 s a WireGuard session lasts, and "
       "no new one came: nothing passes through the tunnel", 1},
      {"an old one, then a new one", {1'000'000 - 400, 1'000'000 - 400, 1'000'000}, "wireguard_split_routes_ready", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    bench.handshakes = c.handshakes;
    bench.interfaces.addresses["TovraAWG"] = {address("10.99.0.2")};
    bench.interfaces.interface_route_table["TovraAWG"] = {prefix("10.99.0.0/24")};
    const Result<std::string> ready = awg_ready_check(routes({"10.99.0.2"}, {"10.99.0.0/24"}), bench.readiness());
    EXPECT_EQ(ready ? *ready : ready.error().message, c.result);
    EXPECT_EQ(bench.nudges, c.nudges);
  }
}

TEST(AwgReadiness, AServiceThatStopsWhileAHandshakeIsAwaitedIsUnavailable) {
  Bench bench;
  bench.handshakes = {0};
  bench.interfaces.addresses["TovraAWG"] = {address("10.99.0.2")};
  AwgReadiness readiness = bench.readiness();
  readiness.sleep = [&](std::chrono::milliseconds) { bench.running = false; };
  const Result<std::string> ready = awg_ready_check(routes({"10.99.0.2"}, {}), readiness);
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().message, "AmneziaWG service is unavailable");
}

TEST(AwgReadiness, AStoppedServiceFailsAtOnce) {
  Bench bench;
  bench.running = false;
  const Result<std::string> ready = awg_ready_check(routes({"10.99.0.2"}, {}), bench.readiness());
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().message, "AmneziaWG service is unavailable");
  EXPECT_EQ(bench.interfaces.reads, 0);
  EXPECT_EQ(bench.sleeps, 0);
}

TEST(AwgReadiness, AnInterfaceThatComesUpLatePassesOnALaterTry) {
  Bench bench;
  int reads = 0;
  bench.interfaces.before_address_read = [&] {
    // The third try finds the address.
    if (++reads == 3) bench.interfaces.addresses["TovraAWG"] = {address("10.99.0.2")};
  };
  const Result<std::string> ready = awg_ready_check(routes({"10.99.0.2"}, {}), bench.readiness());
  ASSERT_TRUE(ready) << ready.error().message;
  EXPECT_EQ(*ready, "wireguard_interface_ready");
  EXPECT_EQ(bench.sleeps, 2);
  EXPECT_EQ(bench.status_runs, 1) << "the status is asked once";
}

TEST(AwgReadiness, AnAddressThatNeverComesFailsOnceTheWindowHasPassed) {
  Bench bench;
  bench.window = 60ms;
  bench.interfaces.addresses["TovraAWG"] = {address("10.99.0.3")};
  const auto began = std::chrono::steady_clock::now();
  AwgReadiness readiness = bench.readiness();
  readiness.sleep = [&](std::chrono::milliseconds) {
    ++bench.sleeps;
    std::this_thread::sleep_for(5ms);
  };
  const Result<std::string> ready = awg_ready_check(routes({"10.99.0.2"}, {}), readiness);
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().message, "configured AmneziaWG interface addresses are not ready");
  EXPECT_GE(std::chrono::steady_clock::now() - began, 60ms);
  EXPECT_GT(bench.sleeps, 1);
}

}  // namespace
}  // namespace tovra::runtime
