// The parts of the tunnel body both systems share: the engine's
// configuration in its control protocol, and the texts.

#include "platform/awg_tunnel.h"

#include <optional>

#include "common/net/ip_address.h"
#include "common/text/text.h"
#include "common/wgconf/messages.h"
#include "common/wgconf/route_rules.h"
#include "common/wgconf/tunnel_routes.h"
#include "platform/dns_lookup.h"
#include "platform/messages.h"
#include "platform/network_interfaces.h"

namespace tovra::platform {
namespace {

std::string hex_key(const wgconf::WgKey& key) {
  return text::hex_lower(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

// The endpoint as the engine takes it: an address literal and the port. Of
// a name's addresses the first is taken, and only once it is no host of
// this machine or its LAN.
Result<std::string> resolve_endpoint(const wgconf::PeerEndpoint& e, std::string_view tunnel,
                                     std::optional<std::vector<net::OnLinkNetwork>>& lan) {
  TOVRA_ASSIGN(const std::vector<net::IpAddress> found, resolve_endpoint_addresses(e));
  const net::IpAddress& address = found.front();
  if (!lan) {
    Result<std::vector<net::OnLinkNetwork>> read = make_network_interfaces()->on_link_networks();
    if (!read) return fail(wgconf::msg::routes_unreadable(read.error().message));
    lan = std::move(*read);
  }
  TOVRA_TRY(wgconf::check_endpoint_address(e, address, tunnel, *lan));
  const std::string host = net::address_text(address);
  return (address.is_v4() ? host : "[" + host + "]") + ":" + std::to_string(e.port);
}

}  // namespace

Result<std::vector<net::IpAddress>> resolve_endpoint_addresses(const wgconf::PeerEndpoint& e) {
  if (const std::optional<net::IpAddress> literal = net::parse_ip_address(e.host)) {
    return std::vector<net::IpAddress>{*literal};
  }
  const Result<std::vector<std::string>> found = lookup_host_addresses(e.host, e.port);
  if (!found) return fail(msg::host_unresolved_because(e.host, found.error().message));
  std::vector<net::IpAddress> out;
  for (const std::string& text : *found) {
    if (const std::optional<net::IpAddress> a = net::parse_ip_address(text)) out.push_back(*a);
  }
  if (out.empty()) return fail(msg::host_unresolved(e.host));
  return out;
}

Result<std::string> engine_configuration(const wgconf::TunnelConfig& c, std::uint32_t mark, std::string_view tunnel) {
  // Read once, for the first endpoint that needs it.
  std::optional<std::vector<net::OnLinkNetwork>> lan;
  const wgconf::TunnelInterface& in = c.interface;
  std::string u = "private_key=" + hex_key(in.private_key) + "\n";
  if (in.listen_port) u += "listen_port=" + std::to_string(*in.listen_port) + "\n";
  if (mark != 0) u += "fwmark=" + std::to_string(mark) + "\n";
  // The obfuscation: device lines, so before the first peer.
  u += c.awg_engine_lines();
  u += "replace_peers=true\n";
  for (const wgconf::TunnelPeer& peer : c.peers) {
    u += "public_key=" + hex_key(peer.public_key) + "\n";
    if (peer.preshared_key) u += "preshared_key=" + hex_key(*peer.preshared_key) + "\n";
    if (peer.endpoint) {
      TOVRA_ASSIGN(const std::string endpoint, resolve_endpoint(*peer.endpoint, tunnel, lan));
      u += "endpoint=" + endpoint + "\n";
    }
    u += "persistent_keepalive_interval=" + std::to_string(peer.persistent_keepalive) + "\n";
    u += "replace_allowed_ips=true\n";
    for (const net::IpPrefix& p : peer.allowed_ips) u += "allowed_ip=" + net::prefix_text(p) + "\n";
  }
  return u;
}

std::string route_exists_text(const net::IpPrefix& network, std::uint32_t table) {
  return "a route to " + net::prefix_text(network) + " exists already in table " + wgconf::table_text(table) +
         "; the tunnel adds its routes beside the machine's and replaces none";
}

}  // namespace tovra::platform
