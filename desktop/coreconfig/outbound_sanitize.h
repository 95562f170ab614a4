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

// In place: removes REALITY "spider_x"/"spiderX", gives REALITY uTLS and
// every uTLS fingerprint one the core knows (utls_fingerprint_for_core),
// removes "multiplex" from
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
// comparison. "wireguard" is not among them: see is_allowed_provider_entry.
bool is_allowed_provider_outbound_type(std::string_view type);

// Every value that comes from outside (links, Clash entries, provider
// documents, pasted texts) passes this on every road, for both cores, before
// it reaches a configuration. In place, at any depth: removes every key that
// makes a core act on this machine (is_host_acting_key), and keeps of a
// Shadowsocks "plugin_opts" text only the options that name no file
// (filter_plugin_options); an Xray "certificates" entry left without its
// "certificate" leaves.
void strip_host_acting_keys(json::Value& value);
// strip_host_acting_keys in steps, for walks that do more on the way: the
// host-acting keys of one object and its "plugin_opts" text, its children
// left alone; and, once a member's children are stripped, the certificate
// entries of a "certificates" member left without a certificate.
void strip_host_acting_members(json::Object& object);
void drop_fileless_certificates(json::Member& member);
// One key strip_host_acting_keys removes. Compared the way the cores' Go JSON
// decoders match member names (ASCII case folded, U+017F as "s", U+212A as
// "k"): sing-box "extra_args", "torrc", "auth_key", any key ending in "_path"
// or "_directory", the interface bindings "bind_interface", "netns" and
// Xray's "interface", "mark" and "customSockopt"; Xray "reverse", "masterKeyLog", "certificateFile",
// "keyFile" and "allowInsecure" (refused by the pinned Xray). The key "path"
// itself (a transport's URL path) stays.
bool is_host_acting_key(std::string_view key);
// `key` folded as the cores' Go JSON decoders compare member names.
std::string go_fold(std::string_view key);
// Whether go_fold(key) == folded (`folded` already folded), without building
// the fold.
bool folds_to(std::string_view key, std::string_view folded);
// The options of a plugin text ("k=v;k2;..."), without those that are not
// known to name no file ("cert", "key" and anything unknown leave). Order
// kept; an empty result is an empty text.
std::string filter_plugin_options(std::string_view options);

// The allow-list for one entry of a provider document, and for the outbound
// of a plain server (links, pasted texts, backups). Returns false when
// the entry must be left out: an object without a text "type", or one whose
// type is not allowed for its list (outbounds: the allowed outbound types,
// and "wireguard" in its old outbound form, which becomes an endpoint;
// endpoints: "wireguard" only). A value that is not an object is kept, so
// that the tag check refuses it with its own message. What an allowed entry
// keeps loses its host-acting keys in the configuration's final pass, which
// strips every outbound and endpoint of every configuration.
bool is_allowed_provider_entry(const json::Value& entry, ProviderEntryList list);

}  // namespace tovra::coreconfig
