#pragma once
// What an AmneziaWG quick configuration says about routes: the interface
// addresses, the peers' allowed networks and the Table setting, from which
// the connection decides whether the tunnel carries all traffic. Also the
// check that a stored quick configuration may be handed to the helper.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/ip_prefix.h"
#include "common/result.h"
#include "common/wgconf/routes_record.h"
#include "desktop/state/records/server.h"

namespace tovra::coreconfig {

using net::IpAddress;
using net::IpFamily;
using IpNetwork = net::IpPrefix;

using WireGuardRoutes = wgconf::WireGuardRoutes;

// The stored quick configuration of an AmneziaWG server, unchanged, once it
// passes the size, NUL and hook-command checks.
Result<std::string> awg_quick_config(const state::TovraServer& server);

Result<WireGuardRoutes> parse_wireguard_routes(std::string_view text);
// `net::parse_ip_prefix`, failing with the route error text.
Result<IpNetwork> parse_route_net(std::string_view item);

bool is_full_tunnel(const WireGuardRoutes& routes);
// The first interface address of the family of the one default network, if
// exactly one family has a default network.
std::optional<IpAddress> full_tunnel_interface_address(const WireGuardRoutes& routes);

}  // namespace tovra::coreconfig
