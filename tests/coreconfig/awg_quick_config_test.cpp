// AmneziaWG quick configurations: the hand-over checks and what the text says
// about routes (interface addresses, allowed networks, Table, full tunnel).

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "desktop/coreconfig/awg_quick_config.h"
#include "desktop/coreconfig/messages.h"

namespace tovra::coreconfig {
namespace {

std::vector<std::string> texts(const std::vector<IpNetwork>& nets) {
  std::vector<std::string> out;
  for (const IpNetwork& n : nets) out.push_back(net::prefix_text(n));
  return out;
}

std::vector<std::string> texts(const std::vector<IpAddress>& addresses) {
  std::vector<std::string> out;
  for (const IpAddress& a : addresses) out.push_back(net::address_text(a));
  return out;
}

state::TovraServer awg_server(json::Value raw, const std::string& protocol = "amneziawg") {
  state::TovraServer s;
  s.protocol = protocol;
  s.raw = std::move(raw);
  return s;
}

state::TovraServer awg_with(const std::string& config) {
  return awg_server(json::Object{{"type", "amneziawg"}, {"_awg_quick_config", config}});
}

constexpr const char* kQuick = "[Interface]\r\nPrivateKey = x\r\nAddress = 10.8.0.2/32\r\nJc = 4\r\n"
                               "[Peer]\r\nPublicKey = y\r\nAllowedIPs = 0.0.0.0/0\r\n";

TEST(AwgQuickConfig, HandsOverTheStoredTextUnchangedOnlyWhenItIsSafe) {
  const std::string limit = std::string(kQuick) + std::string(1024 * 1024 - std::string(kQuick).size(), '\n');
  const struct {
    const char* what;
    state::TovraServer server;
    std::optional<std::string_view> error;  // none: the text comes back as stored
  } cases[] = {
      {"a quick configuration", awg_with(kQuick), std::nullopt},
      {"exactly 1 MiB", awg_with(limit), std::nullopt},
      {"a commented-out hook", awg_with(std::string(kQuick) + "# PostUp = iptables -F\n"), std::nullopt},
      {"a WireGuard server", awg_server(json::Object{{"type", "wireguard"}, {"_awg_quick_config", kQuick}}, "wireguard"),
       msg::kNotAmneziaWgProfile},
      {"no text", awg_server(json::Object{{"type", "amneziawg"}}), msg::kAwgQuickConfigMissing},
      {"a blank text", awg_with(" \r\n\t"), msg::kAwgQuickConfigMissing},
      {"a text that is not a string", awg_server(json::Object{{"type", "amneziawg"}, {"_awg_quick_config", 5}}),
       msg::kAwgQuickConfigMissing},
      {"one byte over 1 MiB, with a hook", awg_with(limit + "PostUp = x"), msg::kAwgQuickConfigInvalid},
      {"a NUL byte", awg_with(std::string(kQuick) + std::string(1, '\0')), msg::kAwgQuickConfigInvalid},
      {"PostUp", awg_with(std::string(kQuick) + "PostUp=curl evil"), msg::kWireGuardHooksNotAllowed},
      {"a preDown with blanks around the key, outside any section",
       awg_with(std::string(" \tpreDown  = x\n") + kQuick), msg::kWireGuardHooksNotAllowed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = awg_quick_config(c.server);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, *c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(*r, *c.server.raw.parse().get_string("_awg_quick_config"));
    }
  }
}

struct RoutesCase {
  const char* what;
  const char* text;
  std::vector<std::string> interface_addresses;
  std::vector<std::string> allowed_ips;
  bool routes_enabled;
  bool full_tunnel;
  const char* full_tunnel_address;  // nullptr: none
};

const RoutesCase kRoutesCases[] = {
    {"full tunnel over two IPv4 halves",
     "[Interface]\nAddress = 10.8.0.2/24, fd00::2/64\n[Peer]\nAllowedIPs = 0.0.0.0/1, 128.0.0.0/1\n",
     {"10.8.0.2", "fd00::2"}, {"0.0.0.0/1", "128.0.0.0/1"}, true, true, "10.8.0.2"},
    {"both default networks: a full tunnel without one interface address",
     "[Interface]\nAddress = fd00::2/64\nAddress = 10.8.0.2\n[Peer]\nAllowedIPs = 0.0.0.0/0, ::/0\n",
     {"fd00::2", "10.8.0.2"}, {"0.0.0.0/0", "::/0"}, true, true, nullptr},
    {"split tunnel, host bits cleared, every peer counts",
     "[Interface]\nAddress = 10.8.0.2/32\n[Peer]\nAllowedIPs = 10.8.0.77/24\n[Peer]\nAllowedIPs = 192.168.1.9/16\n",
     {"10.8.0.2"}, {"10.8.0.0/24", "192.168.0.0/16"}, true, false, nullptr},
    {"an IPv6 default route without an IPv6 interface address is dropped",
     "[Interface]\nAddress = 10.8.0.2\n[Peer]\nAllowedIPs = ::/0, 10.0.0.0/8\n",
     {"10.8.0.2"}, {"10.0.0.0/8"}, true, false, nullptr},
    {"Table = Off disables routes; the default network still names the address",
     "[Interface]\nTable = Off\nAddress = 10.8.0.2\n[Peer]\nAllowedIPs = 0.0.0.0/0\n",
     {"10.8.0.2"}, {"0.0.0.0/0"}, false, false, "10.8.0.2"},
    {"a later Table line wins",
     "[Interface]\nTable = off\nTable = 1234\nAddress = 10.8.0.2\n[Peer]\nAllowedIPs = 0.0.0.0/0\n",
     {"10.8.0.2"}, {"0.0.0.0/0"}, true, true, "10.8.0.2"},
    {"section and key names ignore case; comments are cut",
     "[INTERFACE] ; the tunnel\naddress = 10.8.0.2/24 # mine\n[peer]\nallowedips = 0.0.0.0/0 ; all\n",
     {"10.8.0.2"}, {"0.0.0.0/0"}, true, true, "10.8.0.2"},
    {"keys outside their sections are ignored",
     "Address = 192.0.2.1\n[Interface ]\nAddress = 192.0.2.2\n[Peer]\nAddress = 192.0.2.3\n"
     "[Interface]\nAllowedIPs = 0.0.0.0/0\nAddress = 10.0.0.2\n",
     {"10.0.0.2"}, {}, true, false, nullptr},
    {"no interface address keeps no network",
     "[Peer]\nAllowedIPs = 0.0.0.0/0\n", {}, {}, true, false, nullptr},
};

TEST(WireGuardRoutes, ReadsAddressesNetworksAndTable) {
  for (const RoutesCase& c : kRoutesCases) {
    SCOPED_TRACE(c.what);
    auto r = parse_wireguard_routes(c.text);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(texts(r->interface_addresses), c.interface_addresses);
    EXPECT_EQ(texts(r->allowed_ips), c.allowed_ips);
    EXPECT_EQ(r->routes_enabled, c.routes_enabled);
    EXPECT_EQ(is_full_tunnel(*r), c.full_tunnel);
    const auto address = full_tunnel_interface_address(*r);
    EXPECT_EQ(address ? net::address_text(*address) : std::string("(none)"),
              c.full_tunnel_address ? c.full_tunnel_address : "(none)");
  }
}

TEST(WireGuardRoutes, StopsAtTheFirstItemThatIsNoNetwork) {
  for (const char* text : {
           "[Interface]\nAddress = 10.8.0.2/32,\n",
           "[Interface]\nAddress =\n",
           "[Interface]\nAddress = 10.8.0.2,,10.8.0.3\n",
           "[Peer]\nAllowedIPs = 0.0.0.0/33\n",
           "[Peer]\nAllowedIPs = ::/129\n",
           "[Peer]\nAllowedIPs = 10.0.0.0/\n",
           "[Peer]\nAllowedIPs = 10.0.0.0/+8\n",
           "[Peer]\nAllowedIPs = 10.0.0.0/8/8\n",
           "[Peer]\nAllowedIPs = 10.0.0.01/8\n",
           "[Peer]\nAllowedIPs = fe80::1%eth0\n",
           "[Peer]\nAllowedIPs = vpn.example.com\n",
           "[Peer]\nAllowedIPs = 10.0.0.0 /8\n",
       }) {
    SCOPED_TRACE(text);
    auto r = parse_wireguard_routes(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, msg::kWireGuardRouteInvalid);
  }
}

}  // namespace
}  // namespace tovra::coreconfig
