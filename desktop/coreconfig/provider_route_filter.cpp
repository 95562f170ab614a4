#include "desktop/coreconfig/provider_route_filter.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "common/text/text.h"
#include "common/url/host.h"
#include "common/url/ip_literal.h"
#include "desktop/coreconfig/outbound_sanitize.h"

namespace tovra::coreconfig {

using json::Object;
using json::Value;

namespace {

// The keys a userspace sing-box WireGuard endpoint needs.
constexpr std::string_view kUserspaceWireGuardKeys[] = {
    "type", "tag", "mtu", "address", "private_key", "peers", "udp_timeout", "workers", "detour",
    "domain_resolver", "connect_timeout"};

std::optional<std::array<std::uint8_t, 4>> ipv4_octets(std::string_view text) {
  if (!url::is_ipv4_literal(text)) return std::nullopt;
  std::array<std::uint8_t, 4> octets{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    unsigned value = 0;
    while (at < text.size() && text[at] != '.') value = value * 10 + static_cast<unsigned>(text[at++] - '0');
    ++at;
    octets[i] = static_cast<std::uint8_t>(value);
  }
  return octets;
}

bool is_public_ipv4(const std::array<std::uint8_t, 4>& a) {
  if (a[0] == 0 || a[0] == 10 || a[0] == 127 || a[0] >= 224) return false;
  if (a[0] == 100 && (a[1] & 0xC0) == 64) return false;   // shared 100.64.0.0/10
  if (a[0] == 169 && a[1] == 254) return false;           // link-local
  if (a[0] == 172 && (a[1] & 0xF0) == 16) return false;   // 172.16.0.0/12
  if (a[0] == 192 && a[1] == 168) return false;
  if (a[0] == 192 && a[1] == 0 && a[2] == 0) return false;
  return !(a[0] == 198 && (a[1] & 0xFE) == 18);           // benchmarking 198.18.0.0/15
}

bool is_public_ipv6(std::string_view text) {
  // The URL host serialiser gives the compressed lower-case form.
  const Result<std::string> host = url::detail::parse_host("[" + std::string(text) + "]", false);
  if (!host || host->size() < 3) return false;
  const std::string_view form = std::string_view(*host).substr(1, host->size() - 2);
  if (form.starts_with("::")) return false;  // unspecified, loopback, mapped, compatible
  const std::string_view first = form.substr(0, form.find(':'));
  if (first.size() < 4) return true;  // below 0x1000: no special range but the "::" ones
  const char c0 = first[0];
  const char c1 = first[1];
  if (c0 == 'f' && (c1 == 'c' || c1 == 'd' || c1 == 'f')) return false;  // unique local, multicast
  return !(c0 == 'f' && c1 == 'e');                                      // link- and site-local
}

bool is_plain_asset_name(std::string_view name) {
  if (name.empty() || name.find("..") != std::string_view::npos) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

// "ext:FILE:TAG" (and Xray's "ext-domain:"/"ext-ip:" spellings): FILE.
std::optional<std::string_view> ext_file(std::string_view entry) {
  for (std::string_view prefix : {"ext:", "ext-domain:", "ext-ip:"}) {
    if (text::starts_with_ascii_ci(entry, prefix)) {
      const std::string_view rest = entry.substr(prefix.size());
      // Xray takes the file up to the last ':', so a drive letter stays in it.
      const std::size_t colon = rest.rfind(':');
      return colon == std::string_view::npos ? rest : rest.substr(0, colon);
    }
  }
  return std::nullopt;
}

bool any_unsafe_ext(const Value& v) {
  if (v.is_string()) {
    const std::optional<std::string_view> file = ext_file(v.as_string());
    return file && !is_plain_asset_name(*file);
  }
  if (v.is_array()) return std::any_of(v.as_array().begin(), v.as_array().end(), any_unsafe_ext);
  if (v.is_object()) {
    return std::any_of(v.as_object().begin(), v.as_object().end(),
                       [](const json::Member& m) { return any_unsafe_ext(m.value); });
  }
  return false;
}

std::optional<Value> allowed_rule_set_entry(const Value& entry) {
  const std::string* type = entry.get_string("type");
  if (type == nullptr) return std::nullopt;
  if (*type == "remote") {
    const std::string* link = entry.get_string("url");
    if (link == nullptr || !(text::starts_with_ascii_ci(*link, "https://") ||
                             text::starts_with_ascii_ci(*link, "http://"))) {
      return std::nullopt;
    }
  } else if (*type != "inline") {
    return std::nullopt;
  }
  Value kept = entry;
  kept.as_object().erase("path");
  strip_host_acting_keys(kept);
  return kept;
}

}  // namespace

bool is_public_ip_literal(std::string_view text) {
  if (auto v4 = ipv4_octets(text)) return is_public_ipv4(*v4);
  return url::is_ipv6_literal(text) && is_public_ipv6(text);
}

Object allowed_provider_route(const Object& route) {
  Object out;
  const Value* rule_sets = route.find("rule_set");
  if (rule_sets == nullptr || !rule_sets->is_array()) return out;
  json::Array kept;
  for (const Value& entry : rule_sets->as_array()) {
    if (auto allowed = allowed_rule_set_entry(entry)) kept.push_back(std::move(*allowed));
  }
  out.set("rule_set", Value(std::move(kept)));
  return out;
}

bool rule_overrides_to_local(const Value& rule) {
  if (!rule.is_object()) return false;
  if (const Value* address = rule.get("override_address")) {
    if (!address->is_string() || !is_public_ip_literal(text::trim(address->as_string()))) return true;
  }
  const Value* nested = rule.get("rules");
  return nested != nullptr && nested->is_array() &&
         std::any_of(nested->as_array().begin(), nested->as_array().end(), rule_overrides_to_local);
}

bool has_unsafe_ext_reference(const Value& rule) { return any_unsafe_ext(rule); }

bool is_redirecting_freedom(const Value& outbound) {
  const std::string* protocol = outbound.get_string("protocol");
  if (protocol == nullptr) return false;
  const std::string name = text::ascii_lower(*protocol);
  if (name != "freedom" && name != "direct") return false;
  const Value* settings = nullptr;
  for (const json::Member& m : outbound.as_object()) {
    if (go_fold(m.key) == "settings") settings = &m.value;
  }
  if (settings == nullptr || !settings->is_object()) return false;
  return std::any_of(settings->as_object().begin(), settings->as_object().end(),
                     [](const json::Member& m) { return go_fold(m.key) == "redirect"; });
}

void keep_userspace_wireguard_keys(Value& endpoint) {
  if (!endpoint.is_object()) return;
  endpoint.as_object().erase_if([](std::string_view key) {
    return std::find(std::begin(kUserspaceWireGuardKeys), std::end(kUserspaceWireGuardKeys), key) ==
           std::end(kUserspaceWireGuardKeys);
  });
}

}  // namespace tovra::coreconfig
