#include "common/wgconf/route_rules.h"

#include <algorithm>

#include "common/net/ip_prefix.h"
#include "common/wgconf/messages.h"
#include "common/wgconf/tunnel_routes.h"

namespace tovra::wgconf {
namespace {

// The machine's own ranges, which stay on it.
enum class OwnKind { loopback, link_local };

struct Range {
  net::IpPrefix network;
  OwnKind kind;
};

const Range kOwnRanges[] = {
    {{net::IpAddress::v4(0x7F000000), 8}, OwnKind::loopback},
    {{*net::parse_ip_address("::1"), 128}, OwnKind::loopback},
    {{net::IpAddress::v4(0xA9FE0000), 16}, OwnKind::link_local},
    {{*net::parse_ip_address("fe80::"), 10}, OwnKind::link_local},
};

// What lies inside one of the machine's own ranges or its LAN: a network of
// the peers', the interface's own address, or an endpoint.
enum class Refused { allowed, address, endpoint };

// The refusal of `shown` (as its text names it) inside the range `r`.
std::string in_own_range(Refused what, std::string_view shown, const Range& r) {
  const std::string range = net::prefix_text(r.network);
  const bool loopback = r.kind == OwnKind::loopback;
  switch (what) {
    case Refused::allowed:
      return loopback ? msg::allowed_in_loopback(shown, range) : msg::allowed_in_link_local(shown, range);
    case Refused::address:
      return loopback ? msg::address_in_loopback(shown, range) : msg::address_in_link_local(shown, range);
    case Refused::endpoint:
      return loopback ? msg::endpoint_in_loopback(shown, range) : msg::endpoint_in_link_local(shown, range);
  }
  return {};
}

// A network of the LAN as the refusals name it.
std::string lan_text(const net::OnLinkNetwork& lan) { return net::prefix_text(net::masked(lan.network)); }

// Whether every address of `inner` lies in `outer`.
bool inside(const net::IpPrefix& inner, const net::IpPrefix& outer) {
  return inner.address.family == outer.address.family && inner.prefix_length >= outer.prefix_length &&
         net::contains(outer, inner.address);
}

bool on_lan(const net::OnLinkNetwork& l, std::string_view tunnel, const net::IpAddress& a) {
  return l.interface_name != tunnel && net::contains(net::masked(l.network), a);
}

Status check_endpoints(const TunnelConfig& config, std::string_view tunnel, std::span<const net::OnLinkNetwork> lan,
                       const EndpointResolver& resolve) {
  for (const TunnelPeer& peer : config.peers) {
    if (!peer.endpoint) continue;
    if (const std::optional<net::IpAddress> literal = net::parse_ip_address(peer.endpoint->host)) {
      TOVRA_TRY(check_endpoint_address(*peer.endpoint, *literal, tunnel, lan));
      continue;
    }
    const PeerEndpoint& e = *peer.endpoint;
    if (!resolve) return fail(msg::endpoint_unresolved(e.host, e.port, msg::kNothingResolves));
    const Result<std::vector<net::IpAddress>> found = resolve(e);
    if (!found) return fail(msg::endpoint_unresolved(e.host, e.port, found.error().message));
    for (const net::IpAddress& a : *found) TOVRA_TRY(check_endpoint_address(*peer.endpoint, a, tunnel, lan));
  }
  return ok();
}

}  // namespace

Status check_endpoint_address(const PeerEndpoint& endpoint, const net::IpAddress& address, std::string_view tunnel,
                              std::span<const net::OnLinkNetwork> lan) {
  // ::ffff:127.0.0.1 reaches 127.0.0.1.
  const net::IpAddress a = net::unmapped(address);
  const std::string shown = msg::endpoint_shown(endpoint, address);
  if (net::is_unspecified(a)) return fail(msg::endpoint_unspecified(shown));
  for (const Range& r : kOwnRanges) {
    if (net::contains(r.network, a)) return fail(in_own_range(Refused::endpoint, shown, r));
  }
  for (const net::OnLinkNetwork& l : lan) {
    if (on_lan(l, tunnel, a)) return fail(msg::endpoint_in_lan(shown, lan_text(l), l.interface_name));
  }
  return ok();
}

Status check_tunnel_text(const TunnelConfig& config, std::string_view tunnel, RoutingTables tables,
                         std::span<const net::OnLinkNetwork> lan, const EndpointResolver& resolve) {
  const TunnelInterface& in = config.interface;
  // The interface's own addresses go on whatever Table says, and with each
  // the system routes its network onto the tunnel: an address inside the
  // machine's own ranges or its LAN would take them as a route would (and
  // one whose wider network merely contains the LAN would still claim a
  // host of it).
  for (const net::IpPrefix& a : in.addresses) {
    for (const Range& r : kOwnRanges) {
      if (net::contains(r.network, a.address)) return fail(in_own_range(Refused::address, net::prefix_text(a), r));
    }
    for (const net::OnLinkNetwork& l : lan) {
      if (on_lan(l, tunnel, a.address)) return fail(msg::address_in_lan(net::prefix_text(a), lan_text(l), l.interface_name));
    }
  }
  TOVRA_TRY(check_endpoints(config, tunnel, lan, resolve));
  if (!in.routes_enabled) return ok();
  if (in.table && tables == RoutingTables::one) return fail(msg::one_routing_table(*in.table));
  if (in.table && is_system_table(*in.table)) return fail(msg::system_table_named(*in.table, table_text(*in.table)));
  const TunnelRoutePlan plan = plan_tunnel_routes(config);
  if ((plan.rules_v4 || plan.rules_v6) && is_system_table(plan.mark)) {
    return fail(msg::mark_names_system_table(plan.mark, table_text(plan.mark)));
  }
  for (const TunnelPeer& peer : config.peers) {
    for (const net::IpPrefix& p : peer.allowed_ips) {
      for (const Range& r : kOwnRanges) {
        if (inside(p, r.network)) return fail(in_own_range(Refused::allowed, net::prefix_text(p), r));
      }
      for (const net::OnLinkNetwork& l : lan) {
        if (l.interface_name != tunnel && inside(p, net::masked(l.network))) {
          return fail(msg::allowed_in_lan(net::prefix_text(p), lan_text(l), l.interface_name));
        }
      }
    }
  }
  return ok();
}

Status check_tunnel_text(const TunnelConfig& config, std::string_view tunnel, RoutingTables tables,
                         const OnLinkReader& read_lan, const EndpointResolver& resolve) {
  std::vector<net::OnLinkNetwork> lan;
  // A text that neither routes nor takes an address of its own nor sends to
  // an endpoint asks nothing of the machine's routes, so they are not read.
  const TunnelInterface& in = config.interface;
  const bool endpoints =
      std::any_of(config.peers.begin(), config.peers.end(), [](const TunnelPeer& p) { return p.endpoint.has_value(); });
  if (in.routes_enabled || !in.addresses.empty() || endpoints) {
    Result<std::vector<net::OnLinkNetwork>> read = read_lan ? read_lan() : fail(std::string(msg::kNothingReadsRoutes));
    if (!read) return fail(msg::routes_unreadable(read.error().message));
    lan = std::move(*read);
  }
  return check_tunnel_text(config, tunnel, tables, lan, resolve);
}

}  // namespace tovra::wgconf
