#include "desktop/coreconfig/wireguard_endpoint.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/net/ip_address.h"
#include "desktop/coreconfig/messages.h"
#include "desktop/servers/wireguard_conf.h"

namespace tovra::coreconfig {

using json::Object;
using json::Value;

namespace {

constexpr std::uint64_t kMinMtu = 576;
constexpr std::uint64_t kMaxMtu = 9000;

// `key`, or `fallback` only when `key` is absent.
const Value* key_or_fallback(const Object& object, std::string_view key, std::string_view fallback) {
  if (const Value* v = object.find(key)) return v;
  return object.find(fallback);
}

// A non-negative integer in 1..65535, else 0 (which no check accepts).
std::uint64_t port_of(const Value* v) {
  if (v == nullptr || v->kind() != json::Kind::Unsigned) return 0;
  const std::uint64_t port = v->as_unsigned();
  return port <= 65535 ? port : 0;
}

bool is_non_empty_text(const Value* v) { return v != nullptr && v->is_string() && !v->as_string().empty(); }

bool is_valid_key_value(const Value* v) { return v != nullptr && v->is_string() && servers::is_valid_wg_key(v->as_string()); }

Value default_allowed_ips() { return Value(json::Array{Value("0.0.0.0/0"), Value("::/0")}); }

// Absent: the full tunnel. Present: a non-empty list, copied unchanged.
std::optional<Value> allowed_ips_of(const Object& source) {
  const Value* ips = source.find("allowed_ips");
  if (ips == nullptr) return default_allowed_ips();
  if (!ips->is_array() || ips->as_array().empty()) return std::nullopt;
  return *ips;
}

// "pre_shared_key" when it is a non-empty text; an invalid one fails.
Status copy_pre_shared_key(const Object& source, Object& peer) {
  const Value* psk = source.find("pre_shared_key");
  if (!is_non_empty_text(psk)) return ok();
  if (!servers::is_valid_wg_key(psk->as_string())) return fail(std::string(msg::kWireGuardPreSharedKeyInvalid));
  peer.set("pre_shared_key", *psk);
  return ok();
}

void copy_if_present(const Object& source, Object& target, std::string_view key) {
  if (const Value* v = source.find(key)) target.set(std::string(key), *v);
}

Object make_peer(const Value& host, std::uint64_t port, const Value& public_key, Value allowed_ips) {
  Object peer;
  peer.set("address", host);
  peer.set("port", Value(port));
  peer.set("public_key", public_key);
  peer.set("allowed_ips", std::move(allowed_ips));
  return peer;
}

Result<Object> list_peer(const Value& element) {
  static const Object kEmpty;
  const Object& source = element.is_object() ? element.as_object() : kEmpty;
  const Value* host = key_or_fallback(source, "address", "server");
  const std::uint64_t port = port_of(key_or_fallback(source, "port", "server_port"));
  const Value* public_key = source.find("public_key");
  std::optional<Value> allowed_ips = allowed_ips_of(source);
  if (!is_non_empty_text(host) || port == 0 || !is_valid_key_value(public_key) || !allowed_ips) {
    return fail(std::string(msg::kWireGuardPeerIncomplete));
  }
  Object peer = make_peer(*host, port, *public_key, std::move(*allowed_ips));
  TOVRA_TRY(copy_pre_shared_key(source, peer));
  copy_if_present(source, peer, "persistent_keepalive_interval");
  copy_if_present(source, peer, "reserved");
  return peer;
}

Result<Object> single_peer(const Object& source) {
  const Value* host = source.find("server");
  const std::uint64_t port = port_of(source.find("server_port"));
  const Value* public_key = source.find("peer_public_key");
  // The one-peer form is held to the same allowed_ips rule as the list form:
  // an empty or malformed list would leave the tunnel carrying nothing.
  std::optional<Value> allowed_ips = allowed_ips_of(source);
  if (!is_non_empty_text(host) || port == 0 || !is_valid_key_value(public_key) || !allowed_ips) {
    return fail(std::string(msg::kWireGuardPeerIncomplete));
  }
  Object peer = make_peer(*host, port, *public_key, std::move(*allowed_ips));
  TOVRA_TRY(copy_pre_shared_key(source, peer));
  copy_if_present(source, peer, "reserved");
  return peer;
}

// Interface addresses are prefixes for sing-box; Clash entries and links
// often give a bare address ("172.16.0.2"), which means that one host.
Value with_host_prefixes(const json::Array& addresses) {
  json::Array out;
  out.reserve(addresses.size());
  for (const Value& a : addresses) {
    const std::string* text = a.is_string() ? &a.as_string() : nullptr;
    if (text != nullptr && text->find('/') == std::string::npos) {
      if (net::is_ipv4_literal(*text)) {
        out.emplace_back(*text + "/32");
        continue;
      }
      if (net::is_ipv6_literal(*text)) {
        out.emplace_back(*text + "/128");
        continue;
      }
    }
    out.push_back(a);
  }
  return Value(std::move(out));
}

}  // namespace

Result<Value> build_wireguard_endpoint(const Value& value) {
  if (!value.is_object()) return fail(std::string(msg::kWireGuardConfigInvalid));
  const Object& source = value.as_object();

  const Value* address = key_or_fallback(source, "address", "local_address");
  if (address == nullptr || !address->is_array() || address->as_array().empty()) {
    return fail(std::string(msg::kWireGuardAddressMissing));
  }
  const Value* private_key = source.find("private_key");
  if (!is_valid_key_value(private_key)) return fail(std::string(msg::kWireGuardPrivateKeyInvalid));

  Object endpoint;
  endpoint.set("type", Value("wireguard"));
  const std::string* tag = value.get_string("tag");
  endpoint.set("tag", Value(tag != nullptr ? *tag : std::string("proxy")));
  const Value* system = key_or_fallback(source, "system", "system_interface");
  endpoint.set("system", Value(system != nullptr && system->is_bool() && system->as_bool()));
  endpoint.set("address", with_host_prefixes(address->as_array()));
  endpoint.set("private_key", *private_key);
  if (const Value* name = key_or_fallback(source, "name", "interface_name"); is_non_empty_text(name)) {
    endpoint.set("name", *name);
  }
  if (const Value* mtu = source.find("mtu"); mtu != nullptr && mtu->kind() == json::Kind::Unsigned) {
    endpoint.set("mtu", Value(std::clamp(mtu->as_unsigned(), kMinMtu, kMaxMtu)));
  }

  json::Array peers;
  if (const Value* list = source.find("peers"); list != nullptr && list->is_array()) {
    if (list->as_array().empty()) return fail(std::string(msg::kWireGuardNoPeers));
    peers.reserve(list->as_array().size());
    for (const Value& element : list->as_array()) {
      TOVRA_ASSIGN(Object peer, list_peer(element));
      peers.emplace_back(std::move(peer));
    }
  } else {
    TOVRA_ASSIGN(Object peer, single_peer(source));
    peers.emplace_back(std::move(peer));
  }
  endpoint.set("peers", Value(std::move(peers)));
  return Value(std::move(endpoint));
}

}  // namespace tovra::coreconfig
