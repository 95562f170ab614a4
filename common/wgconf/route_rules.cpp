#include "common/wgconf/route_rules.h"

#include <algorithm>

#include "common/wgconf/messages.h"
#include "common/wgconf/tunnel_routes.h"

namespace tovra::wgconf {
namespace {

struct Range {
  net::IpPrefix network;
  std::string_view kind;
};

const Range kOwnRanges[] = {
    {{net::IpAddress::v4(0x7F000000), 8}, "loopback"},
    {{*net::parse_ip_address("::1"), 128}, "loopback"},
    {{net::IpAddress::v4(0xA9FE0000), 16}, "link-local"},
    {{*net::parse_ip_address("fe80::"), 10}, "link-local"},
};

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
    if (!resolve) return fail(msg::endpoint_unresolved(*peer.endpoint, "nothing resolves it"));
    const Result<std::vector<net::IpAddress>> found = resolve(*peer.endpoint);
    if (!found) return fail(msg::endpoint_unresolved(*peer.endpoint, found.error().message));
    for (const net::IpAddress& a : *found) TOVRA_TRY(check_endpoint_address(*peer.endpoint, a, tunnel, lan));
  }
  return ok();
}

}  // namespace

Status check_endpoint_address(const PeerEndpoint& endpoint, const net::IpAddress& address, std::string_view tunnel,
                              std::span<const net::OnLinkNetwork> lan) {
  // ::ffff:127.0.0.1 reaches 127.0.0.1.
  const net::IpAddress a = net::unmapped(address);
  if (net::is_unspecified(a)) return fail(msg::endpoint_unspecified(endpoint, address));
  for (const Range& r : kOwnRanges) {
    if (net::contains(r.network, a)) return fail(msg::endpoint_in_own_range(endpoint, address, r.network, r.kind));
  }
  for (const net::OnLinkNetwork& l : lan) {
    if (on_lan(l, tunnel, a)) return fail(msg::endpoint_in_lan(endpoint, address, l));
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
      if (net::contains(r.network, a.address)) return fail(msg::address_in_own_range(a, r.network, r.kind));
    }
    for (const net::OnLinkNetwork& l : lan) {
      if (on_lan(l, tunnel, a.address)) return fail(msg::address_in_lan(a, l));
    }
  }
  TOVRA_TRY(check_endpoints(config, tunnel, lan, resolve));
  if (!in.routes_enabled) return ok();
  if (in.table && tables == RoutingTables::one) return fail(msg::one_routing_table(*in.table));
  if (in.table && is_system_table(*in.table)) return fail(msg::system_table_named(*in.table));
  const TunnelRoutePlan plan = plan_tunnel_routes(config);
  if ((plan.rules_v4 || plan.rules_v6) && is_system_table(plan.mark)) return fail(msg::mark_names_system_table(plan.mark));
  for (const TunnelPeer& peer : config.peers) {
    for (const net::IpPrefix& p : peer.allowed_ips) {
      for (const Range& r : kOwnRanges) {
        if (inside(p, r.network)) return fail(msg::allowed_in_own_range(p, r.network, r.kind));
      }
      for (const net::OnLinkNetwork& l : lan) {
        if (l.interface_name != tunnel && inside(p, net::masked(l.network))) return fail(msg::allowed_in_lan(p, l));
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
    Result<std::vector<net::OnLinkNetwork>> read = read_lan ? read_lan() : fail(std::string("nothing reads them"));
    if (!read) return fail(std::string(msg::kRoutesUnreadable) + read.error().message);
    lan = std::move(*read);
  }
  return check_tunnel_text(config, tunnel, tables, lan, resolve);
}

}  // namespace tovra::wgconf
