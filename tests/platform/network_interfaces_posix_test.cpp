// The interface listing over netlink, read for real inside network
// namespaces this test makes, with links of known names and kinds (veth
// pairs and a tun device; the machines' kernels need not have dummy links).

#include "platform/network_interfaces.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/messages.h"
#include "tests/support/net_namespace.h"

namespace tovra::platform {
namespace {

using Routes = std::vector<DefaultRouteInterfaceSnapshot>;

class NetworkInterfacesTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    space = test::NetNamespace::create(why_not);
    if (space) other = test::NetNamespace::create(why_not);
    if (!space || !other) GTEST_SKIP() << why_not;
  }

  std::unique_ptr<test::NetNamespace> space;
  std::unique_ptr<test::NetNamespace> other;
};

const NetworkInterface* find(const std::vector<NetworkInterface>& all, const std::string& name) {
  const auto it = std::find_if(all.begin(), all.end(), [&](const NetworkInterface& link) { return link.name == name; });
  return it == all.end() ? nullptr : &*it;
}

Routes sorted(Routes routes) {
  std::sort(routes.begin(), routes.end(), [](const auto& a, const auto& b) {
    return std::tie(a.alias, a.description) < std::tie(b.alias, b.description);
  });
  return routes;
}

TEST_F(NetworkInterfacesTest, ListsTheLinksWithTheirKinds) {
  ASSERT_TRUE(space->run({"ip", "link", "add", "tvlan0", "type", "veth", "peer", "name", "tvlan1"}));
  ASSERT_TRUE(space->run({"ip", "link", "set", "tvlan0", "up"}));
  ASSERT_TRUE(space->run({"ip", "tuntap", "add", "tvtun0", "mode", "tun"}));
  ASSERT_TRUE(test::link_veth(*space, *other, {"tvveth0", "10.204.0.1/24", "tvveth1", "10.204.0.2/24"}));

  const auto all = space->inside([] { return make_network_interfaces()->list(); });
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_EQ(all->size(), 5u);
  const struct Expected {
    const char* name;
    const char* kind;
    bool up;
  } expected[] = {{"lo", "", true},
                  {"tvlan0", "veth", true},
                  {"tvlan1", "veth", false},
                  {"tvtun0", "tun", false},
                  {"tvveth0", "veth", true}};
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name);
    const NetworkInterface* link = find(*all, e.name);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->description, e.kind);
    EXPECT_EQ(link->up, e.up);
    EXPECT_GT(link->index, 0u);
  }
  // The other end lives in the other namespace only.
  EXPECT_EQ(find(*all, "tvveth1"), nullptr);
}

TEST_F(NetworkInterfacesTest, DefaultRoutesOfEveryTableAndFamily) {
  EXPECT_EQ(space->inside([] { return make_network_interfaces()->default_routes(); }), Result<Routes>(Routes{}));

  ASSERT_TRUE(space->run({"ip", "link", "add", "tvlan0", "type", "veth", "peer", "name", "tvlan1"}));
  ASSERT_TRUE(space->run({"ip", "link", "set", "tvlan0", "up"}));
  ASSERT_TRUE(space->run({"ip", "address", "add", "10.205.0.1/24", "dev", "tvlan0"}));
  ASSERT_TRUE(space->run({"ip", "tuntap", "add", "tvtun0", "mode", "tun"}));
  ASSERT_TRUE(space->run({"ip", "link", "set", "tvtun0", "up"}));
  ASSERT_TRUE(test::link_veth(*space, *other, {"tvveth0", "10.204.0.1/24", "tvveth1", "10.204.0.2/24"}));
  // The main table, both families; a VPN's own table (as wg-quick and
  // sing-box keep theirs); two next hops; and what is no default route.
  ASSERT_TRUE(space->run({"ip", "route", "add", "default", "dev", "tvlan0"}));
  ASSERT_TRUE(space->run({"ip", "-6", "route", "add", "default", "dev", "tvlan0"}));
  ASSERT_TRUE(space->run({"ip", "route", "add", "default", "dev", "tvtun0", "table", "51820"}));
  ASSERT_TRUE(space->run({"ip", "route", "add", "default", "table", "101", "nexthop", "dev", "tvlan0", "nexthop",
                          "via", "10.204.0.2", "dev", "tvveth0"}));
  ASSERT_TRUE(space->run({"ip", "route", "add", "unreachable", "default", "table", "102"}));
  ASSERT_TRUE(space->run({"ip", "route", "add", "10.99.0.0/16", "dev", "tvtun0"}));

  const auto routes = space->inside([] { return make_network_interfaces()->default_routes(); });
  ASSERT_TRUE(routes) << routes.error().message;
  EXPECT_EQ(sorted(*routes), sorted({{"tvlan0", "veth"},
                                     {"tvlan0", "veth"},
                                     {"tvtun0", "tun"},
                                     {"tvlan0", "veth"},
                                     {"tvveth0", "veth"}}));
}

// Default routes through next-hop objects, a plain one and a group, read the
// same whether the kernel also reports them in the older form or not.
TEST_F(NetworkInterfacesTest, DefaultRoutesThroughNexthopObjects) {
  ASSERT_TRUE(space->run({"ip", "link", "add", "tvlan0", "type", "veth", "peer", "name", "tvlan1"}));
  // A next hop wants its link's carrier: both ends up.
  ASSERT_TRUE(space->run({"ip", "link", "set", "tvlan0", "up"}));
  ASSERT_TRUE(space->run({"ip", "link", "set", "tvlan1", "up"}));
  ASSERT_TRUE(test::link_veth(*space, *other, {"tvveth0", "10.204.0.1/24", "tvveth1", "10.204.0.2/24"}));
  if (!space->run({"ip", "nexthop", "add", "id", "10", "dev", "tvlan0"}))
    GTEST_SKIP() << "this kernel has no next-hop objects";
  ASSERT_TRUE(space->run({"ip", "nexthop", "add", "id", "11", "via", "10.204.0.2", "dev", "tvveth0"}));
  ASSERT_TRUE(space->run({"ip", "nexthop", "add", "id", "12", "group", "10/11"}));
  ASSERT_TRUE(space->run({"ip", "route", "add", "default", "nhid", "10"}));
  ASSERT_TRUE(space->run({"ip", "route", "add", "default", "nhid", "12", "table", "104"}));
  for (const char* mode : {"1", "0"}) {
    SCOPED_TRACE(std::string("nexthop_compat_mode=") + mode);
    ASSERT_TRUE(space->run({"sysctl", "-q", "-w", std::string("net.ipv4.nexthop_compat_mode=") + mode}));
    const auto routes = space->inside([] { return make_network_interfaces()->default_routes(); });
    ASSERT_TRUE(routes) << routes.error().message;
    EXPECT_EQ(sorted(*routes), sorted({{"tvlan0", "veth"}, {"tvlan0", "veth"}, {"tvveth0", "veth"}}));
  }
}

// The route question of a connection, asked in a namespace where "Tovra" is
// one end of a veth pair: inside only for a local address of that link with
// the kernel's route to the remote end through it.
TEST_F(NetworkInterfacesTest, AConnectionIsInsideTheInterfaceOnlyByAddressAndRoute) {
  ASSERT_TRUE(test::link_veth(*space, *other, {"Tovra", "192.0.2.1/24", "tvpeer0", "192.0.2.2/24"}));
  ASSERT_TRUE(space->run({"ip", "-6", "address", "add", "2001:db8::1/64", "dev", "Tovra", "nodad"}));
  ASSERT_TRUE(space->run({"ip", "link", "add", "tvlan0", "type", "veth", "peer", "name", "tvlan1"}));
  ASSERT_TRUE(space->run({"ip", "link", "set", "tvlan0", "up"}));
  ASSERT_TRUE(space->run({"ip", "address", "add", "198.51.100.1/24", "dev", "tvlan0"}));
  // A network that only a rule of its own sends through the tunnel, as
  // sing-box routes through a table of its own.
  ASSERT_TRUE(space->run({"ip", "route", "add", "203.0.113.0/24", "dev", "Tovra", "table", "2022"}));
  ASSERT_TRUE(space->run({"ip", "rule", "add", "to", "203.0.113.0/24", "lookup", "2022"}));

  struct Case {
    const char* alias;
    const char* local;
    const char* remote;
    InterfaceRoute expected;
  };
  const Case cases[] = {
      {"Tovra", "192.0.2.1", "192.0.2.2", InterfaceRoute::inside},
      {"Tovra", "2001:db8::1", "2001:db8::2", InterfaceRoute::inside},
      {"Tovra", "192.0.2.1", "203.0.113.5", InterfaceRoute::inside},
      // Not the link's address; the link's address over another route.
      {"Tovra", "198.51.100.1", "192.0.2.2", InterfaceRoute::outside},
      {"Tovra", "192.0.2.1", "198.51.100.7", InterfaceRoute::outside},
      {"Tovra", "192.0.2.1", "127.0.0.1", InterfaceRoute::outside},
      // No route at all to the remote end.
      {"Tovra", "192.0.2.1", "100.64.0.1", InterfaceRoute::outside},
      {"tvlan0", "198.51.100.1", "198.51.100.7", InterfaceRoute::inside},
      {"Tovra2", "192.0.2.1", "192.0.2.2", InterfaceRoute::unavailable},
      {"tovra", "192.0.2.1", "192.0.2.2", InterfaceRoute::unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.alias) + " " + c.local + " -> " + c.remote);
    const auto local = net::parse_ip_address(c.local);
    const auto remote = net::parse_ip_address(c.remote);
    ASSERT_TRUE(local && remote);
    EXPECT_EQ(space->inside([&] { return make_network_interfaces()->connection_route(c.alias, *local, *remote); }),
              c.expected);
  }
}

// What one interface shows, as " text" per entry, or the failure's text.
std::string addresses_in(const test::NetNamespace& ns, const std::string& name) {
  return ns.inside([&] {
    const auto read = make_network_interfaces()->interface_addresses(name);
    if (!read) return read.error().message;
    std::string out;
    for (const net::IpAddress& a : *read) out += " " + net::address_text(a);
    return out + " ";
  });
}
std::string routes_in(const test::NetNamespace& ns, const std::string& name) {
  return ns.inside([&] {
    const auto read = make_network_interfaces()->interface_routes(name);
    if (!read) return read.error().message;
    std::string out;
    for (const net::IpPrefix& p : *read) out += " " + net::prefix_text(p);
    return out + " ";
  });
}

// The addresses and the routes of one interface, routes of every table
// (a full tunnel's are in a table of their own), both families.
TEST_F(NetworkInterfacesTest, OneInterfacesAddressesAndRoutesInEveryTable) {
  ASSERT_TRUE(test::link_veth(*space, *other, {"tvaddr0", "10.205.0.1/24", "tvaddr1", "10.205.0.2/24"}));
  ASSERT_TRUE(space->run({"ip", "address", "add", "fd05::1/64", "dev", "tvaddr0", "nodad"}));
  ASSERT_TRUE(space->run({"ip", "route", "add", "192.0.2.0/25", "dev", "tvaddr0"}));
  ASSERT_TRUE(space->run({"ip", "route", "add", "default", "dev", "tvaddr0", "table", "51820"}));

  const std::string addresses = addresses_in(*space, "tvaddr0");
  EXPECT_NE(addresses.find(" 10.205.0.1 "), std::string::npos) << addresses;
  EXPECT_NE(addresses.find(" fd05::1 "), std::string::npos) << addresses;
  EXPECT_EQ(addresses.find(" 10.205.0.2 "), std::string::npos) << addresses;

  const std::string routes = routes_in(*space, "tvaddr0");
  for (const char* wanted : {" 10.205.0.0/24 ", " 192.0.2.0/25 ", " 0.0.0.0/0 ", " fd05::/64 "}) {
    EXPECT_NE(routes.find(wanted), std::string::npos) << wanted << " in" << routes;
  }
  EXPECT_EQ(routes_in(*space, "lo").find("192.0.2.0/25"), std::string::npos);

  EXPECT_EQ(addresses_in(*space, "tvnone"), msg::kInterfaceMissing);
  EXPECT_EQ(routes_in(*space, "tvnone"), msg::kInterfaceMissing);
}

}  // namespace
}  // namespace tovra::platform
