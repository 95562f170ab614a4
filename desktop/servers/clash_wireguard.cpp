#include "desktop/servers/clash_wireguard.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "desktop/servers/clash_proxy.h"
#include "desktop/servers/wireguard_conf.h"

namespace tovra::servers {

std::optional<TovraServer> convert_clash_wireguard(const json::Value& entry, bool amneziawg_type) {
  WireGuardParts parts;
  auto host = get_str_by_aliases(entry, {"server", "endpoint", "host"});
  if (!host) return std::nullopt;
  // Port 0 passes here; the builder judges it.
  const auto port = get_port_by_aliases(entry, {"port", "server-port", "server_port"});
  if (!port || *port > 65535) return std::nullopt;
  auto private_key = get_str_by_aliases(entry, {"private-key", "private_key", "privatekey"});
  auto public_key = get_str_by_aliases(entry, {"public-key", "public_key", "publickey"});
  if (!private_key || !public_key) return std::nullopt;

  parts.name = get_str_by_aliases(entry, {"name", "tag", "remark"}).value_or(*host);
  parts.host = std::move(*host);
  parts.port = static_cast<std::uint16_t>(*port);
  parts.private_key = std::move(*private_key);
  parts.public_key = std::move(*public_key);

  parts.addresses = get_str_list_by_aliases(entry, {"ip", "local-address", "local_address", "interface-address"});
  for (std::string& v6 : get_str_list_by_aliases(entry, {"ipv6"})) parts.addresses.push_back(std::move(v6));
  if (parts.addresses.empty()) parts.addresses = get_str_list_by_aliases(entry, {"address", "addresses"});

  if (entry.is_object()) {
    for (const json::Member& m : entry.as_object()) {
      auto key = normalize_awg_key(m.key);
      if (!key) continue;
      if (auto value = json_scalar_text(m.value)) {
        parts.awg_parameters.push_back(AwgParameter{std::move(*value), std::move(key->first), key->second});
      }
    }
  }
  parts.protocol = amneziawg_type || !parts.awg_parameters.empty() ? "amneziawg" : "wireguard";

  parts.allowed_ips = get_str_list_by_aliases(entry, {"allowed-ips", "allowed_ips", "allowedips"});
  parts.pre_shared_key = get_str_by_aliases(entry, {"pre-shared-key", "preshared-key", "pre_shared_key"});
  parts.persistent_keepalive = get_port_by_aliases(entry, {"persistent-keepalive", "persistent_keepalive"});
  parts.dns = get_str_list_by_aliases(entry, {"dns"});
  parts.mtu = get_port_by_aliases(entry, {"mtu"});
  parts.reserved = get_str_list_by_aliases(entry, {"reserved"});
  return build_wireguard_server(parts);
}

}  // namespace tovra::servers
