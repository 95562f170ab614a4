#pragma once
// What a WireGuard / AmneziaWG text says about routes: the interface
// addresses, the peers' allowed networks and whether routes are installed
// at all (Table = off). A plain record without secrets, kept beside a
// running tunnel.

#include <vector>

#include "common/net/ip_address.h"
#include "common/net/ip_prefix.h"

namespace tovra::wgconf {

struct WireGuardRoutes {
  std::vector<net::IpAddress> interface_addresses;  // as written, host bits kept
  std::vector<net::IpPrefix> allowed_ips;           // host bits cleared
  bool routes_enabled = true;
  bool operator==(const WireGuardRoutes&) const = default;
};

}  // namespace tovra::wgconf
