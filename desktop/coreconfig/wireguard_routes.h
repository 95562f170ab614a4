#pragma once
// What an AmneziaWG quick configuration says about routes: the interface
// addresses, the peers' allowed networks and the Table setting, from which
// the connection decides whether the tunnel carries all traffic. Also the
// check that a stored quick configuration may be handed to the helper.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "desktop/state/server.h"

namespace tovra::coreconfig {

enum class IpFamily : std::uint8_t { v4, v6 };

struct IpAddress {
  IpFamily family = IpFamily::v4;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first 4
  bool operator==(const IpAddress&) const = default;
};

struct IpNetwork {
  IpAddress address;
  std::uint8_t prefix_length = 0;
  bool operator==(const IpNetwork&) const = default;
};

struct WireGuardRoutes {
  std::vector<IpAddress> interface_addresses;  // as written, host bits kept
  std::vector<IpNetwork> allowed_ips;          // host bits cleared
  bool routes_enabled = true;
};

// Dotted IPv4 or RFC 4291 IPv6 text (no brackets, no zone).
std::optional<IpAddress> parse_ip_address(std::string_view text);
// Canonical text: dotted decimal, or RFC 5952 for IPv6 (IPv4-mapped ones end
// in dotted decimal).
std::string ip_address_text(const IpAddress& address);

// The stored quick configuration of an AmneziaWG server, unchanged, once it
// passes the size, NUL and hook-command checks.
Result<std::string> awg_quick_config(const state::TovraServer& server);

Result<WireGuardRoutes> parse_wireguard_routes(std::string_view text);
// "a.b.c.d/n", "x::y/n", or a bare address (a host network); the address part
// is kept as written.
Result<IpNetwork> parse_route_net(std::string_view item);

// The networks of one family merged into the fewest that cover the same
// addresses, each with host bits cleared.
std::vector<IpNetwork> aggregate_networks(std::vector<IpNetwork> networks);

bool is_full_tunnel(const WireGuardRoutes& routes);
// The first interface address of the family of the one default network, if
// exactly one family has a default network.
std::optional<IpAddress> full_tunnel_interface_address(const WireGuardRoutes& routes);

}  // namespace tovra::coreconfig
