#pragma once
// Preparing one sing-box outbound or endpoint for the generated configuration:
// options sing-box no longer accepts are dropped, a TLS certificate must be
// well-formed PEM, and a provider's entries pass an allow-list so that a
// downloaded document cannot make the core run programs or touch files here.

#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "common/result.h"

namespace tovra::coreconfig {

// In place: removes REALITY "spider_x"/"spiderX", removes "multiplex" from
// types that have none (supports_multiplex), removes the brutal
// block of an h2mux multiplex, and checks "tls"."certificate". A value that
// is not an object passes unchanged. Changes made before a failure stay.
Status sanitize_outbound_tls(json::Value& value);

// The texts of a certificate array; fails when an element is not a text.
Result<std::vector<std::string>> certificate_string_list(const json::Array& items);

// Checks PEM text: at least one CERTIFICATE block, each holding base64 of
// exactly one DER X.509 certificate. Text around the blocks is ignored.
Status check_pem_certificates(std::string_view text);

// Which list of a provider document an entry comes from.
enum class ProviderEntryList { outbounds, endpoints };

// The outbound types a provider document may bring: the ones that carry
// traffic (direct, socks, http, shadowsocks, vmess, trojan, vless, hysteria,
// hysteria2, tuic, anytls) and the groups selector and urltest. Exact
// comparison. "wireguard" is not among them: see sanitize_provider_entry.
bool is_allowed_provider_outbound_type(std::string_view type);

// Removes, at any depth, every key that makes the core act on this machine:
// "executable_path", "extra_args", "torrc", "auth_key" and any key ending in
// "_path" or "_directory". The key "path" itself (a transport's URL path)
// stays.
void strip_host_acting_keys(json::Value& value);
// One key strip_host_acting_keys removes.
bool is_host_acting_key(std::string_view key);

// The allow-list for one entry of a provider document. Returns false when
// the entry must be left out: an object without a text "type", or one whose
// type is not allowed for its list (outbounds: the allowed outbound types,
// and "wireguard" in its old outbound form, which becomes an endpoint;
// endpoints: "wireguard" only). An allowed object loses its host-acting keys
// (strip_host_acting_keys). A value that is not an object is kept unchanged,
// so that the tag check refuses it with its own message.
bool sanitize_provider_entry(json::Value& entry, ProviderEntryList list);

}  // namespace tovra::coreconfig
