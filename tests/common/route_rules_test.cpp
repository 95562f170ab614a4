/*
 * Parses small tunnel texts and checks which of them check_tunnel_text() accepts, down to the
 * exact wording of each refusal. text_of() builds most texts, while kLan and resolve_name() supply
 * the local networks and name answers, so no result depends on the machine running the tests. The
 * cases cover table numbers, marks, allowed networks, interface addresses and endpoints, and also
 * when the local networks are read at all. The last test turns to plan_tunnel_routes() and the
 * routes, tables and rules it derives from a parsed text.
 */
#include "common/wgconf/route_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/wgconf/tunnel_routes.h"

namespace tovra::wgconf {
namespace {

using net::OnLinkNetwork;

// The extra text lands inside [Interface], after an Address line that is already there, so each of
// its lines must end with a newline or the [Peer] header would be glued to it. The allowed list
// comes last, which lets a caller append further lines, even a whole second [Peer], after it.
std::string text_of(const std::string& interface_extra, const std::string& allowed) {
  return "[Interface]\nPrivateKey = AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=\nAddress = 10.8.0.2/24\n" + interface_extra +
         "[Peer]\nPublicKey = AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=\nEndpoint = 192.0.2.1:51820\nAllowedIPs = " +
         allowed + "\n";
}

const std::vector<OnLinkNetwork> kLan = {
    {*net::parse_ip_prefix("192.168.1.0/24"), "eth0"},
    {*net::parse_ip_prefix("2001:db8:1::/64"), "eth0"},
    // A running tunnel of the same name: its own routes are not the LAN.
    {*net::parse_ip_prefix("10.99.0.0/24"), "TovraAWG"},
};

// Names as a resolver the test controls answers them.
Result<std::vector<net::IpAddress>> resolve_name(const PeerEndpoint& e) {
  // Dereferences each parse result, so the literals given to it must be valid addresses.
  const auto list = [](std::initializer_list<const char*> texts) {
    std::vector<net::IpAddress> out;
    for (const char* t : texts) out.push_back(*net::parse_ip_address(t));
    return out;
  };
  if (e.host == "lan.provider.test") return list({"192.168.1.5"});
  // The first answer is elsewhere and the second is on the LAN, so a check that stopped at the
  // first answer would let this name through.
  if (e.host == "mixed.provider.test") return list({"198.51.100.7", "192.168.1.6"});
  if (e.host == "vpn.provider.test") return list({"198.51.100.7", "2001:db8:7::1"});
  // Any other host fails to resolve, which the endpoint test uses to see the resolver's message
  // carried into the refusal.
  return fail(std::string("no such name"));
}

// The rows for Table and FwMark depend on the kind of tunnel. A full tunnel's mark also selects
// its routing table, so 254 is refused together with a default route but accepted for a split
// tunnel, which adds no such table. The mark is reported in decimal, so 0xfd appears as 253, and a
// default route of either family is enough to trigger the rule. A mark of 0 counts as none.
TEST(RouteRules, TextsThatWouldTakeTheMachinesOwnRoutesAreRefused) {
  struct Case {
    const char* label;
    std::string interface_extra;
    std::string allowed;
    std::string refusal;  // empty: allowed
  };
  const std::vector<Case> cases = {
      {"a split tunnel", "", "10.99.0.0/24, 172.16.0.0/12", ""},
      {"a full tunnel in its own table with its rules", "", "0.0.0.0/0, ::/0", ""},
      {"a wider network that merely contains the LAN", "", "192.168.0.0/16", ""},
      {"a full tunnel with a mark of its own", "FwMark = 4242\n", "0.0.0.0/0", ""},
      {"a mark of 0 is no mark", "FwMark = 0\n", "0.0.0.0/0", ""},
      {"a split tunnel may mark with the main table's number", "FwMark = 254\n", "10.99.0.0/24", ""},
      {"a table of its own", "Table = 1234\n", "0.0.0.0/0", ""},
      {"no routes at all", "Table = off\n", "127.0.0.0/8, 192.168.1.0/24", ""},
      {"the plain WireGuard values", "Jc = 0\nS1 = 0\nS2 = 0\nH1 = 1\nH2 = 2\nH3 = 3\nH4 = 4\n", "10.99.0.0/24", ""},
      {"the main table", "Table = 254\n", "0.0.0.0/0",
       "Table = 254 names the system's main (254) table; a tunnel adds its routes to a table of its own (auto, off or a "
       "number other than 0, 253, 254 and 255)"},
      {"the local table", "Table = 255\n", "127.0.0.0/8",
       "Table = 255 names the system's local (255) table; a tunnel adds its routes to a table of its own (auto, off "
       "or a number other than 0, 253, 254 and 255)"},
      {"table 0", "Table = 0\n", "10.99.0.0/24",
       "Table = 0 names the system's unspecified (0) table; a tunnel adds its routes to a table of its own (auto, off "
       "or a number other than 0, 253, 254 and 255)"},
      {"a full tunnel marked like the main table", "FwMark = 254\n", "0.0.0.0/0",
       "FwMark = 254 would put the full tunnel's routes into the system's main (254) table; give another mark or none"},
      {"a full IPv6 tunnel marked like the default table", "FwMark = 0xfd\n", "::/0",
       "FwMark = 253 would put the full tunnel's routes into the system's default (253) table; give another mark or "
       "none"},
      {"loopback", "", "10.99.0.0/24, 127.0.0.0/8",
       "AllowedIPs 127.0.0.0/8 lies inside the loopback range 127.0.0.0/8, which stays on this machine; a tunnel "
       "never routes it"},
      {"inside loopback", "", "127.0.0.53/32",
       "AllowedIPs 127.0.0.53/32 lies inside the loopback range 127.0.0.0/8, which stays on this machine; a tunnel "
       "never routes it"},
      {"IPv6 loopback", "", "::1/128",
       "AllowedIPs ::1/128 lies inside the loopback range ::1/128, which stays on this machine; a tunnel never "
       "routes it"},
      {"link-local", "", "169.254.169.254/32",
       "AllowedIPs 169.254.169.254/32 lies inside the link-local range 169.254.0.0/16, which stays on this machine; "
       "a tunnel never routes it"},
      {"IPv6 link-local", "", "fe80::/64",
       "AllowedIPs fe80::/64 lies inside the link-local range fe80::/10, which stays on this machine; a tunnel never "
       "routes it"},
      {"the LAN itself", "", "192.168.1.0/24",
       "AllowedIPs 192.168.1.0/24 lies inside 192.168.1.0/24, the local network this machine reaches directly on "
       "eth0; a tunnel never takes it (a wider network that contains it is allowed)"},
      {"a part of the LAN", "", "192.168.1.128/25",
       "AllowedIPs 192.168.1.128/25 lies inside 192.168.1.0/24, the local network this machine reaches directly on "
       "eth0; a tunnel never takes it (a wider network that contains it is allowed)"},
      {"a host of the IPv6 LAN", "", "2001:db8:1::7/128",
       "AllowedIPs 2001:db8:1::7/128 lies inside 2001:db8:1::/64, the local network this machine reaches directly on "
       "eth0; a tunnel never takes it (a wider network that contains it is allowed)"},
      {"an address whose network merely contains the LAN", "Address = 192.168.0.9/16\n", "10.99.0.0/24", ""},
      {"an address on the tunnel's own running network", "Address = 10.99.0.5/24\n", "10.99.0.0/24", ""},
      {"an address taking half the LAN", "Address = 192.168.1.130/25\n", "10.0.0.0/8",
       "Address 192.168.1.130/25 lies inside 192.168.1.0/24, the local network this machine reaches directly on "
       "eth0; a tunnel's own address never takes it"},
      {"an address taking a host of the LAN through a wider network", "Address = 192.168.1.1/16\n", "10.99.0.0/24",
       "Address 192.168.1.1/16 lies inside 192.168.1.0/24, the local network this machine reaches directly on "
       "eth0; a tunnel's own address never takes it"},
      {"an IPv6 address inside the LAN", "Address = 2001:db8:1::80/80\n", "::/0",
       "Address 2001:db8:1::80/80 lies inside 2001:db8:1::/64, the local network this machine reaches directly on "
       "eth0; a tunnel's own address never takes it"},
      {"an address inside the LAN without routes", "Table = off\nAddress = 192.168.1.130/25\n", "10.99.0.0/24",
       "Address 192.168.1.130/25 lies inside 192.168.1.0/24, the local network this machine reaches directly on "
       "eth0; a tunnel's own address never takes it"},
      {"a loopback address", "Address = 127.0.0.2/8\n", "10.99.0.0/24",
       "Address 127.0.0.2/8 lies inside the loopback range 127.0.0.0/8, which stays on this machine; a tunnel's own "
       "address never takes it"},
      {"a link-local address", "Address = 169.254.7.1/16\n", "10.99.0.0/24",
       "Address 169.254.7.1/16 lies inside the link-local range 169.254.0.0/16, which stays on this machine; a "
       "tunnel's own address never takes it"},
      // The engine obfuscates: its parameters are no refusal, and the routes
      // are still checked.
      {"obfuscation", "Jc = 4\nJmin = 40\nJmax = 70\nH3 = 5\n", "10.99.0.0/24", ""},
      {"obfuscation and the LAN", "Jc = 4\nJmin = 40\nJmax = 70\n", "192.168.1.0/24",
       "AllowedIPs 192.168.1.0/24 lies inside 192.168.1.0/24, the local network this machine reaches directly on "
       "eth0; a tunnel never takes it (a wider network that contains it is allowed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Result<TunnelConfig> config = parse_tunnel_config(text_of(c.interface_extra, c.allowed));
    // Each text has to parse, so that a refusal can come only from check_tunnel_text() and not
    // from the parser.
    ASSERT_TRUE(config) << config.error().message;
    const Status checked = check_tunnel_text(*config, "TovraAWG", RoutingTables::numbered, kLan, resolve_name);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << checked.error().message;
    } else {
      // Stops here on an unexpected success, since error() below has a message only for a failed
      // status.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message, c.refusal);
    }
  }
}

// A system with one routing table (Windows) takes no Table number at all;
// without routes the text names no table.
TEST(RouteRules, OneRoutingTableTakesNoTableNumber) {
  // The allowed list is a full IPv4 tunnel in each row, so only the Table line decides. Unlike
  // with RoutingTables::numbered, where 1234 is accepted, a number is refused here whichever table
  // it names.
  const struct Case {
    const char* interface_extra;
    const char* refusal;  // empty: allowed
  } cases[] = {
      {"", ""},
      {"Table = off\n", ""},
      {"Table = 1234\n", "Table = 1234: Windows has one routing table; a tunnel here takes Table = auto or off"},
      {"Table = 254\n", "Table = 254: Windows has one routing table; a tunnel here takes Table = auto or off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interface_extra);
    const Result<TunnelConfig> config = parse_tunnel_config(text_of(c.interface_extra, "0.0.0.0/0"));
    ASSERT_TRUE(config) << config.error().message;
    const Status checked = check_tunnel_text(*config, "TovraAWG", RoutingTables::one, kLan, resolve_name);
    // Success is turned into an empty string, so one comparison covers accepted and refused rows
    // and prints the message when they differ.
    EXPECT_EQ(checked ? std::string() : checked.error().message, c.refusal);
  }
}

// The machine's routes are read only for a text that installs routes or
// addresses; a read that fails refuses the text (its LAN cannot be told
// apart).
TEST(RouteRules, TheLanIsReadOnlyWhenRoutesOrAddressesGoInAndAFailedReadRefuses) {
  // Counts calls of the reader below, which captures it by reference; it runs on across checks
  // until it is reset.
  int reads = 0;
  const OnLinkReader failing = [&reads]() -> Result<std::vector<OnLinkNetwork>> {
    ++reads;
    return fail(std::string("netlink is closed"));
  };
  // Written out in full because text_of() always adds an Address and an Endpoint. With Table = off
  // and neither of those, nothing has to be compared with the LAN, so the reader stays uncalled
  // and even an allowed network equal to the LAN passes.
  const Result<TunnelConfig> off = parse_tunnel_config(
      "[Interface]\nPrivateKey = AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=\nTable = off\n[Peer]\n"
      "PublicKey = AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=\nAllowedIPs = 192.168.1.0/24\n");
  ASSERT_TRUE(off) << off.error().message;
  EXPECT_TRUE(check_tunnel_text(*off, "TovraAWG", RoutingTables::numbered, failing, resolve_name));
  EXPECT_EQ(reads, 0);
  // The routes are off again, but the Address line from text_of() is enough to require the LAN.
  // The failed read refuses the text, and the count of 1 shows that it is not tried a second time.
  const Result<TunnelConfig> addressed = parse_tunnel_config(text_of("Table = off\n", "192.168.1.0/24"));
  ASSERT_TRUE(addressed) << addressed.error().message;
  EXPECT_FALSE(check_tunnel_text(*addressed, "TovraAWG", RoutingTables::numbered, failing, resolve_name));
  EXPECT_EQ(reads, 1);
  reads = 0;

  // Now the allowed network is to be routed, so the read is needed again. The refusal must carry
  // the reader's own message after the fixed prefix, which tells the user why a text that is
  // otherwise acceptable was turned down.
  const Result<TunnelConfig> routed = parse_tunnel_config(text_of("", "10.99.0.0/24"));
  ASSERT_TRUE(routed) << routed.error().message;
  const Status refused = check_tunnel_text(*routed, "TovraAWG", RoutingTables::numbered, failing, resolve_name);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the machine's routes cannot be read: netlink is closed");
  EXPECT_EQ(reads, 1);
  const OnLinkReader lan = [] { return Result<std::vector<OnLinkNetwork>>(kLan); };
  const Result<TunnelConfig> in_lan = parse_tunnel_config(text_of("", "192.168.1.7/32"));
  ASSERT_TRUE(in_lan) << in_lan.error().message;
  EXPECT_FALSE(check_tunnel_text(*in_lan, "TovraAWG", RoutingTables::numbered, lan, resolve_name));
}

// An endpoint, as written or as its name resolves, is a server elsewhere:
// never this machine nor a host of its LAN.
TEST(RouteRules, AnEndpointOnThisMachineOrItsLanIsRefused) {
  // Common ending of the refusals that place an endpoint on this machine or its LAN. It starts
  // with its own semicolon, so the rows join it directly; the refusal for a failed lookup does not
  // have it.
  const std::string elsewhere = "; a tunnel's endpoint is a server elsewhere, never this machine or its local network";
  // The refusal quotes the endpoint as written, port and brackets included, and adds the offending
  // address in parentheses when it came from a name. An IPv4-mapped endpoint is judged by the IPv4
  // address inside it, so the mapped loopback row names the IPv4 loopback range. The unspecified
  // address of either family is refused as this machine, and a name that cannot be resolved is
  // refused rather than let through unchecked.
  const struct Case {
    const char* endpoint;
    std::string refusal;  // empty: allowed
  } cases[] = {
      {"192.0.2.1:51820", ""},
      {"vpn.provider.test:443", ""},
      {"192.168.1.20:161",
       "Endpoint 192.168.1.20:161 lies inside 192.168.1.0/24, the local network this machine reaches directly on eth0" +
           elsewhere},
      {"[2001:db8:1::5]:51820",
       "Endpoint [2001:db8:1::5]:51820 lies inside 2001:db8:1::/64, the local network this machine reaches directly "
       "on eth0" + elsewhere},
      {"lan.provider.test:161",
       "Endpoint lan.provider.test:161 (192.168.1.5) lies inside 192.168.1.0/24, the local network this machine "
       "reaches directly on eth0" + elsewhere},
      {"mixed.provider.test:161",
       "Endpoint mixed.provider.test:161 (192.168.1.6) lies inside 192.168.1.0/24, the local network this machine "
       "reaches directly on eth0" + elsewhere},
      {"127.0.0.53:53",
       "Endpoint 127.0.0.53:53 lies inside the loopback range 127.0.0.0/8, which stays on this machine" + elsewhere},
      {"[::ffff:127.0.0.1]:53",
       "Endpoint [::ffff:127.0.0.1]:53 lies inside the loopback range 127.0.0.0/8, which stays on this machine" +
           elsewhere},
      {"[::1]:53", "Endpoint [::1]:53 lies inside the loopback range ::1/128, which stays on this machine" + elsewhere},
      {"169.254.169.254:80",
       "Endpoint 169.254.169.254:80 lies inside the link-local range 169.254.0.0/16, which stays on this machine" +
           elsewhere},
      {"[fe80::1]:51820",
       "Endpoint [fe80::1]:51820 lies inside the link-local range fe80::/10, which stays on this machine" + elsewhere},
      {"0.0.0.0:51820", "Endpoint 0.0.0.0:51820 is the unspecified address, which means this machine" + elsewhere},
      {"[::]:51820", "Endpoint [::]:51820 is the unspecified address, which means this machine" + elsewhere},
      {"gone.provider.test:51820", "Endpoint gone.provider.test:51820 cannot be resolved: no such name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    std::string text = text_of("", "10.99.0.0/24");
    // Must match the endpoint in text_of() character for character: if find() misses it, replace()
    // throws std::out_of_range. Change both together.
    const std::string written = "192.0.2.1:51820";
    text.replace(text.find(written), written.size(), c.endpoint);
    const Result<TunnelConfig> config = parse_tunnel_config(text);
    ASSERT_TRUE(config) << config.error().message;
    const Status checked = check_tunnel_text(*config, "TovraAWG", RoutingTables::numbered, kLan, resolve_name);
    EXPECT_EQ(checked ? std::string() : checked.error().message, c.refusal);
  }
  // Without routes or addresses the endpoint is still checked.
  const Result<TunnelConfig> bare = parse_tunnel_config(
      "[Interface]\nPrivateKey = AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=\nTable = off\n[Peer]\n"
      "PublicKey = AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=\nAllowedIPs = 10.9.0.0/24\nEndpoint = 192.168.1.9:1\n");
  ASSERT_TRUE(bare) << bare.error().message;
  // This overload takes a reader in place of the ready list used in the loop above.
  const OnLinkReader lan = [] { return Result<std::vector<OnLinkNetwork>>(kLan); };
  EXPECT_FALSE(check_tunnel_text(*bare, "TovraAWG", RoutingTables::numbered, lan, resolve_name));
}

TEST(RouteRules, ThePlanAddsEachRouteOnceAndLeavesTheAddressesOwnToTheSystem) {
  const Result<TunnelConfig> config = parse_tunnel_config(
      text_of("", "10.8.0.0/24, 10.50.0.0/16, ::/0\n[Peer]\nPublicKey = AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=\n"
                  "AllowedIPs = 10.50.0.0/16, fd00::/8"));
  ASSERT_TRUE(config) << config.error().message;
  const TunnelRoutePlan plan = plan_tunnel_routes(*config);
  // The text sets no FwMark, so the plan picks this mark itself because of the IPv6 default route.
  EXPECT_EQ(plan.mark, kFullTunnelMark);
  EXPECT_FALSE(plan.rules_v4);
  EXPECT_TRUE(plan.rules_v6);
  // 10.8.0.0/24 is the address's own network: the system routes it already.
  EXPECT_EQ(plan.routes, (std::vector<TunnelRoute>{{*net::parse_ip_prefix("10.50.0.0/16"), 254},
                                                           {*net::parse_ip_prefix("::/0"), 51820},
                                                           {*net::parse_ip_prefix("fd00::/8"), 51820}}));
}

}  // namespace
}  // namespace tovra::wgconf
