#pragma once
// What of a provider's routing may reach a core. Routing decides where the
// user's traffic goes, so a downloaded document must not point it at this
// machine (a local address, a local file, a system interface): what passes is
// an allow-list, and a rule that would send traffic to a local address is
// left out whole.

#include <optional>
#include <string_view>

#include "common/json/value.h"

namespace tovra::coreconfig {

// The members of a provider's sing-box "route" that may pass: only
// "rule_set", with its "remote" entries whose "url" is http(s) and
// is_public_fetch_url (every member sing-box reads as "url"), and its
// "inline" entries (a "local" entry names a file here; host-acting keys such
// as "path" and "initial_path" leave the kept ones). A remote entry's
// download goes through `download_outbound` (the outbound the user selected),
// whatever the provider wrote in "download_detour" or "http_client".
// "find_process", "default_interface", "auto_detect_interface" and every
// other member stay out: the builder sets its own.
json::Object allowed_provider_route(const json::Object& route, std::string_view download_outbound);

// Whether a URL a core fetches on a provider's word (a remote rule set, a
// group's or an observatory's probe address) may name a host off this
// machine and its networks. False for a text that does not parse as a URL
// with a host, for "localhost" and names under it (any case, final dots
// ignored) and for an IP literal that is_public_address refuses, in any
// form the URL parser reads as one ("127.1", "[::ffff:7f00:1]"). A name is
// not resolved: one whose addresses are local passes.
bool is_public_fetch_url(std::string_view text);

// The program's own probe address. A group's or an observatory's probe is a
// request a core sends again and again, some of them through a direct member
// (from this machine's own address): a provider's probe address, whatever
// its host, is replaced by this one.
inline constexpr std::string_view kOwnProbeUrl = "https://www.gstatic.com/generate_204";

// When `object` has members that a core's Go JSON decoder reads as `folded`
// (go_fold, already folded), replaces them all with one member `key` whose
// value is kOwnProbeUrl; an object without any is left as it is (the core
// probes its own default).
void replace_probe_url_members(json::Object& object, std::string_view folded, std::string_view key);

// Whether a sing-box rule (or one of its nested rules) overrides the
// destination with an address that is not a public IP literal: loopback,
// private, link-local, unspecified, or a name that could resolve to any.
// Member names are compared as sing-box reads them (go_fold).
bool rule_overrides_to_local(const json::Value& rule);

// The file of an Xray "ext:FILE:TAG" entry (also spelt "ext-domain:" and
// "ext-ip:"), as Xray reads it: up to the last ':'. Nothing for another entry.
std::optional<std::string_view> xray_ext_file(std::string_view entry);

// Whether an Xray routing rule holds an "ext:" file reference whose file is
// not a plain file name of the asset folder (a path, "..", a drive).
bool has_unsafe_ext_reference(const json::Value& rule);

// Whether an Xray outbound is a "freedom" (or "direct") with a "redirect":
// it would send the traffic to an address the provider chose, this machine's
// own services among them.
bool is_redirecting_freedom(const json::Value& outbound);

// A WireGuard endpoint, a provider's or a plain server's, keeps only what a
// userspace endpoint needs: "system", "name", "listen_port" and the interface
// binding keys leave (a system interface would put the peer's packets on this
// machine's network stack).
void keep_userspace_wireguard_keys(json::Value& endpoint);

// A global unicast IPv4 or IPv6 literal (no loopback, private, link-local,
// shared, multicast, unspecified or mapped address).
bool is_public_ip_literal(std::string_view text);

}  // namespace tovra::coreconfig
