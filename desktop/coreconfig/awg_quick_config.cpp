#include "desktop/coreconfig/awg_quick_config.h"

#include <algorithm>
#include <string>
#include <utility>

#include "common/text/text.h"
#include "common/wgconf/conf_lines.h"
#include "desktop/coreconfig/messages.h"
#include "desktop/state/records/engine_choice.h"

namespace tovra::coreconfig {
namespace {

constexpr std::size_t kMaxQuickConfigBytes = 1024 * 1024;

std::unexpected<Error> route_error() { return fail(std::string(msg::kWireGuardRouteInvalid)); }

// Each item of a comma list; an empty item fails like any bad one.
Status parse_route_list(std::string_view value, std::vector<IpNetwork>& out) {
  while (true) {
    const std::size_t comma = value.find(',');
    TOVRA_ASSIGN(IpNetwork net, parse_route_net(text::trim(value.substr(0, comma))));
    out.push_back(net);
    if (comma == std::string_view::npos) return ok();
    value = value.substr(comma + 1);
  }
}

std::vector<IpNetwork> default_networks(const WireGuardRoutes& routes) {
  std::vector<IpNetwork> defaults;
  for (const IpNetwork& n : net::aggregate(routes.allowed_ips)) {
    if (n.prefix_length == 0) defaults.push_back(n);
  }
  return defaults;
}

}  // namespace

Result<std::string> awg_quick_config(const state::TovraServer& server) {
  if (!state::is_awg_engine_server(server)) return fail(std::string(msg::kNotAmneziaWgProfile));
  const std::optional<json::Value> stored = server.raw.member("_awg_quick_config");
  if (!stored || !stored->is_string() || text::trim(stored->as_string()).empty()) {
    return fail(std::string(msg::kAwgQuickConfigMissing));
  }
  const std::string& config = stored->as_string();
  if (config.size() > kMaxQuickConfigBytes || config.find('\0') != std::string::npos) {
    return fail(std::string(msg::kAwgQuickConfigInvalid));
  }
  // Hook commands would run as the tunnel service; any line, in any section,
  // comment or not, that sets one is refused.
  wgconf::LineSplitter lines(config);
  for (std::string_view line; lines.next(line);) {
    const std::size_t eq = line.find('=');
    if (eq != std::string_view::npos && wgconf::is_hook_key(text::trim(line.substr(0, eq)))) {
      return fail(std::string(msg::kWireGuardHooksNotAllowed));
    }
  }
  return config;
}

Result<IpNetwork> parse_route_net(std::string_view item) {
  std::optional<IpNetwork> parsed = net::parse_ip_prefix(item);
  if (!parsed) return route_error();
  return *parsed;
}

Result<WireGuardRoutes> parse_wireguard_routes(std::string_view text) {
  WireGuardRoutes routes;
  std::string_view section;
  wgconf::LineReader lines(text, wgconf::Syntax::routes);
  for (wgconf::Line line; lines.next(line);) {
    if (line.kind == wgconf::LineKind::header) {
      section = line.header;
      continue;
    }
    const std::string_view key = line.key;
    const std::string_view value = line.value;

    if (text::iequals_ascii(section, "[Interface]")) {
      if (text::iequals_ascii(key, "Table")) {
        routes.routes_enabled = !text::iequals_ascii(value, "off");
      } else if (text::iequals_ascii(key, "Address")) {
        std::vector<IpNetwork> nets;
        TOVRA_TRY(parse_route_list(value, nets));
        for (const IpNetwork& n : nets) routes.interface_addresses.push_back(n.address);
      }
    } else if (text::iequals_ascii(section, "[Peer]") && text::iequals_ascii(key, "AllowedIPs")) {
      std::vector<IpNetwork> nets;
      TOVRA_TRY(parse_route_list(value, nets));
      for (const IpNetwork& n : nets) routes.allowed_ips.push_back(net::masked(n));
    }
  }
  // Networks of a family the interface has no address of cannot be routed.
  std::erase_if(routes.allowed_ips, [&routes](const IpNetwork& n) {
    return std::none_of(routes.interface_addresses.begin(), routes.interface_addresses.end(),
                        [&n](const IpAddress& a) { return a.family == n.address.family; });
  });
  return routes;
}

bool is_full_tunnel(const WireGuardRoutes& routes) {
  return routes.routes_enabled && !default_networks(routes).empty();
}

std::optional<IpAddress> full_tunnel_interface_address(const WireGuardRoutes& routes) {
  const std::vector<IpNetwork> defaults = default_networks(routes);
  if (defaults.size() != 1) return std::nullopt;
  for (const IpAddress& a : routes.interface_addresses) {
    if (a.family == defaults.front().address.family) return a;
  }
  return std::nullopt;
}

}  // namespace tovra::coreconfig
