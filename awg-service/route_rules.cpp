#include "awg-service/route_rules.h"

#include "awg-service/messages.h"
#include "common/wgconf/tunnel_routes.h"

namespace tovra::awg {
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

}  // namespace

Status check_tunnel_text(const wgconf::TunnelConfig& config, std::string_view tunnel,
                         std::span<const platform::OnLinkNetwork> lan) {
  if (const wgconf::AwgParameter* p = config.obfuscating_parameter()) return fail(cannot_obfuscate(p->name, p->value));
  const wgconf::TunnelInterface& in = config.interface;
  if (!in.routes_enabled) return ok();
  if (in.table && wgconf::is_system_table(*in.table)) return fail(system_table_named(*in.table));
  const wgconf::TunnelRoutePlan plan = wgconf::plan_tunnel_routes(config);
  if ((plan.rules_v4 || plan.rules_v6) && wgconf::is_system_table(plan.mark)) return fail(mark_names_system_table(plan.mark));
  for (const wgconf::TunnelPeer& peer : config.peers) {
    for (const net::IpPrefix& p : peer.allowed_ips) {
      for (const Range& r : kOwnRanges) {
        if (inside(p, r.network)) return fail(allowed_in_own_range(p, r.network, r.kind));
      }
      for (const platform::OnLinkNetwork& l : lan) {
        if (l.interface_name != tunnel && inside(p, net::masked(l.network))) return fail(allowed_in_lan(p, l));
      }
    }
  }
  return ok();
}

}  // namespace tovra::awg
