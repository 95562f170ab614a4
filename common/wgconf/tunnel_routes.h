#pragma once
// Where a tunnel's routes go, written once for the tunnel bodies of both
// systems and the helper's checks before anything is set up.
//
// Routes are added beside the machine's own and never replace one. A full
// tunnel of a family (a /0 among the peers' networks, routes on, no Table of
// its own) follows wg-quick: the engine marks its own packets, the routes go
// into a table numbered like the mark, and policy rules send every other
// packet there while keeping the main table's more specific routes.

#include <cstdint>
#include <string>
#include <vector>

#include "common/net/ip_prefix.h"
#include "common/wgconf/tunnel_config.h"

namespace tovra::wgconf {

inline constexpr std::uint32_t kFullTunnelMark = 51820;
inline constexpr std::uint32_t kMainTable = 254;

struct TunnelRoute {
  net::IpPrefix network;
  std::uint32_t table = kMainTable;
  bool operator==(const TunnelRoute&) const = default;
};

struct TunnelRoutePlan {
  // Each network once per table, in the text's order. A network that one of
  // the interface's own addresses already routes on the interface is left
  // out: the system adds that route with the address.
  std::vector<TunnelRoute> routes;
  // The families whose whole range goes through the policy rules.
  bool rules_v4 = false;
  bool rules_v6 = false;
  // The mark of the engine's own packets; 0 for none.
  std::uint32_t mark = 0;
};

TunnelRoutePlan plan_tunnel_routes(const TunnelConfig& config);

// Whether a table number is one of the system's own (0 unspecified, 253
// default, 254 main, 255 local), which a tunnel never writes into by name.
bool is_system_table(std::uint32_t table);

// "main (254)", "local (255)", "51820": a table as a text names it.
std::string table_text(std::uint32_t table);

}  // namespace tovra::wgconf
