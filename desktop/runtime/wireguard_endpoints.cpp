#include "desktop/runtime/wireguard_endpoints.h"

#include <optional>
#include <string>
#include <vector>

#include "common/net/ip_address.h"
#include "common/wgconf/messages.h"
#include "common/wgconf/route_rules.h"
#include "desktop/coreconfig/sing_box_config.h"
#include "platform/awg_tunnel.h"

namespace tovra::runtime {
namespace {

// The peer's host member and its port, in either form the builder reads
// (coreconfig::build_wireguard_endpoint); nothing when it has none.
struct PeerHost {
  json::Value* host = nullptr;
  std::uint16_t port = 0;
};

std::uint16_t port_of(const json::Value* v) {
  if (v == nullptr || v->kind() != json::Kind::Unsigned || v->as_unsigned() > 65535) return 0;
  return static_cast<std::uint16_t>(v->as_unsigned());
}

PeerHost peer_host(json::Object& peer, const char* host_key, const char* fallback, const char* port_key,
                   const char* port_fallback) {
  json::Value* host = peer.find(host_key);
  if (host == nullptr) host = peer.find(fallback);
  const json::Value* port = peer.find(port_key);
  if (port == nullptr) port = peer.find(port_fallback);
  if (host == nullptr || !host->is_string() || host->as_string().empty()) return {};
  return {host, port_of(port)};
}

// What sing-box would reach: the list's peers, else the one top-level peer.
std::vector<PeerHost> peer_hosts(json::Object& outbound) {
  std::vector<PeerHost> out;
  json::Value* list = outbound.find("peers");
  if (list != nullptr && list->is_array()) {
    for (json::Value& peer : list->as_array()) {
      if (!peer.is_object()) continue;
      if (PeerHost h = peer_host(peer.as_object(), "address", "server", "port", "server_port"); h.host != nullptr) {
        out.push_back(h);
      }
    }
    return out;
  }
  if (PeerHost h = peer_host(outbound, "server", "server", "server_port", "server_port"); h.host != nullptr) {
    out.push_back(h);
  }
  return out;
}

}  // namespace

Status pin_wireguard_endpoints(json::Value& raw, platform::NetworkInterfaces& interfaces) {
  if (!raw.is_object()) return ok();
  const std::string* type = raw.get_string("type");
  if (type == nullptr || *type != "wireguard") return ok();
  std::vector<PeerHost> hosts = peer_hosts(raw.as_object());
  if (hosts.empty()) return ok();
  Result<std::vector<net::OnLinkNetwork>> lan = interfaces.on_link_networks();
  if (!lan) return fail(wgconf::msg::routes_unreadable(lan.error().message));
  for (PeerHost& h : hosts) {
    const wgconf::PeerEndpoint endpoint{h.host->as_string(), h.port};
    const Result<std::vector<net::IpAddress>> found = platform::resolve_endpoint_addresses(endpoint);
    if (!found) return fail(wgconf::msg::endpoint_unresolved(endpoint.host, endpoint.port, found.error().message));
    // The TUN interface's own network is sing-box's, not the LAN.
    for (const net::IpAddress& a : *found) {
      TOVRA_TRY(wgconf::check_endpoint_address(endpoint, a, coreconfig::kTunInterfaceName, *lan));
    }
    *h.host = json::Value(net::address_text(found->front()));
  }
  return ok();
}

}  // namespace tovra::runtime
