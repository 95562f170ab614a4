#include "common/wgconf/tunnel_routes.h"

#include <algorithm>

namespace tovra::wgconf {

TunnelRoutePlan plan_tunnel_routes(const TunnelConfig& c) {
  TunnelRoutePlan plan;
  const TunnelInterface& in = c.interface;
  bool full_v4 = false;
  bool full_v6 = false;
  for (const TunnelPeer& peer : c.peers) {
    for (const net::IpPrefix& p : peer.allowed_ips) {
      if (p.prefix_length != 0) continue;
      (p.address.is_v4() ? full_v4 : full_v6) = true;
    }
  }
  const bool policy = in.routes_enabled && !in.table && (full_v4 || full_v6);
  // A mark of 0 is no mark, as the WireGuard tools read it.
  const std::uint32_t given = in.fwmark.value_or(0);
  plan.mark = given != 0 ? given : policy ? kFullTunnelMark : 0;
  if (!in.routes_enabled) return plan;
  plan.rules_v4 = policy && full_v4;
  plan.rules_v6 = policy && full_v6;
  for (const TunnelPeer& peer : c.peers) {
    for (const net::IpPrefix& p : peer.allowed_ips) {
      const bool ruled = p.address.is_v4() ? plan.rules_v4 : plan.rules_v6;
      const TunnelRoute route{p, in.table ? *in.table : ruled ? plan.mark : kMainTable};
      const bool own = route.table == kMainTable &&
                       std::any_of(in.addresses.begin(), in.addresses.end(),
                                   [&](const net::IpPrefix& a) { return net::masked(a) == p; });
      if (own || std::find(plan.routes.begin(), plan.routes.end(), route) != plan.routes.end()) continue;
      plan.routes.push_back(route);
    }
  }
  return plan;
}

bool is_system_table(std::uint32_t table) { return table == 0 || (table >= 253 && table <= 255); }

std::string table_text(std::uint32_t table) {
  switch (table) {
    case 0: return "unspecified (0)";
    case 253: return "default (253)";
    case 254: return "main (254)";
    case 255: return "local (255)";
    default: return std::to_string(table);
  }
}

}  // namespace tovra::wgconf
