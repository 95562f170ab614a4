#include "desktop/coreconfig/provider_route_filter.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/net/ip_address.h"
#include "common/text/text.h"
#include "common/url/url.h"
#include "desktop/coreconfig/outbound_sanitize.h"

namespace tovra::coreconfig {

using json::Object;
using json::Value;

namespace {

// The keys a userspace sing-box WireGuard endpoint needs.
constexpr std::string_view kUserspaceWireGuardKeys[] = {
    "type", "tag", "mtu", "address", "private_key", "peers", "udp_timeout", "workers", "detour",
    "domain_resolver", "connect_timeout"};

bool is_plain_asset_name(std::string_view name) {
  if (name.empty() || name.find("..") != std::string_view::npos) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

bool any_unsafe_ext(const Value& v) {
  if (v.is_string()) {
    const std::optional<std::string_view> file = xray_ext_file(v.as_string());
    return file && !is_plain_asset_name(*file);
  }
  if (v.is_array()) return std::any_of(v.as_array().begin(), v.as_array().end(), any_unsafe_ext);
  if (v.is_object()) {
    return std::any_of(v.as_object().begin(), v.as_object().end(),
                       [](const json::Member& m) { return any_unsafe_ext(m.value); });
  }
  return false;
}

bool is_fetchable_rule_set_url(const Value& link) {
  if (!link.is_string()) return false;
  const std::string& text = link.as_string();
  return (text::starts_with_ascii_ci(text, "https://") || text::starts_with_ascii_ci(text, "http://")) &&
         is_public_fetch_url(text);
}

std::optional<Value> allowed_rule_set_entry(const Value& entry, std::string_view download_outbound) {
  const std::string* type = entry.get_string("type");
  if (type == nullptr) return std::nullopt;
  const bool remote = *type == "remote";
  if (remote) {
    if (entry.get_string("url") == nullptr) return std::nullopt;
    // sing-box reads "URL" or "Url" as "url" too, the last one winning: each
    // must be an address it may fetch.
    for (const json::Member& m : entry.as_object()) {
      if (go_fold(m.key) == "url" && !is_fetchable_rule_set_url(m.value)) return std::nullopt;
    }
  } else if (*type != "inline") {
    return std::nullopt;
  }
  Value kept = entry;
  // No file of this machine, however the name is spelt; and the download
  // goes the way the program says, never the provider's.
  kept.as_object().erase_if([](std::string_view key) {
    const std::string folded = go_fold(key);
    return folded == "path" || folded == "initial_path" || folded == "download_detour" || folded == "http_client";
  });
  strip_host_acting_keys(kept);
  // Through the proxy server the user chose: a direct fetch would be a
  // request of the provider's choosing from this machine's own address.
  if (remote) kept.as_object().set("download_detour", Value(download_outbound));
  return kept;
}

}  // namespace

bool is_public_ip_literal(std::string_view text) {
  const std::optional<net::IpAddress> address = net::parse_ip_address(text);
  return address && net::is_public_address(*address);
}

bool is_public_fetch_url(std::string_view text) {
  const Result<url::Url> parsed = url::parse(text);
  if (!parsed || !parsed->host) return false;
  std::string host = text::ascii_lower(*parsed->host);
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty() || host == "localhost" || host.ends_with(".localhost")) return false;
  // A special URL has its IP host written out already; another scheme keeps
  // the host as written, which a core's dialer may still read as an address.
  const std::optional<net::IpAddress> address = url::special_host_address(host);
  return !address || net::is_public_address(*address);
}

void replace_probe_url_members(Object& object, std::string_view folded, std::string_view key) {
  const bool present = std::any_of(object.begin(), object.end(), [&](const json::Member& m) { return folds_to(m.key, folded); });
  if (!present) return;
  object.erase_if([&](std::string_view k) { return folds_to(k, folded); });
  object.set(std::string(key), Value(kOwnProbeUrl));
}

Object allowed_provider_route(const Object& route, std::string_view download_outbound) {
  Object out;
  const Value* rule_sets = route.find("rule_set");
  if (rule_sets == nullptr || !rule_sets->is_array()) return out;
  json::Array kept;
  for (const Value& entry : rule_sets->as_array()) {
    if (auto allowed = allowed_rule_set_entry(entry, download_outbound)) kept.push_back(std::move(*allowed));
  }
  out.set("rule_set", Value(std::move(kept)));
  return out;
}

bool rule_overrides_to_local(const Value& rule) {
  if (!rule.is_object()) return false;
  // sing-box takes any member whose name folds to "override_address" (say
  // "Override_Address", or U+017F for an "s") as that option, the last one
  // written winning: each of them counts. The same holds for "rules".
  return std::any_of(rule.as_object().begin(), rule.as_object().end(), [](const json::Member& m) {
    if (folds_to(m.key, "override_address")) {
      return !m.value.is_string() || !is_public_ip_literal(text::trim(m.value.as_string()));
    }
    return folds_to(m.key, "rules") && m.value.is_array() &&
           std::any_of(m.value.as_array().begin(), m.value.as_array().end(), rule_overrides_to_local);
  });
}

std::optional<std::string_view> xray_ext_file(std::string_view entry) {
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
