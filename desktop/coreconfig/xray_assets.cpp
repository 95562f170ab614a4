#include "desktop/coreconfig/xray_assets.h"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <span>

#include "common/text/text.h"
#include "desktop/coreconfig/outbound_sanitize.h"
#include "desktop/coreconfig/provider_route_filter.h"

namespace tovra::coreconfig {

using json::Array;
using json::Value;

namespace {

constexpr std::string_view kGeoSitePrefix = "geosite:";
constexpr std::string_view kGeoIpPrefix = "geoip:";

// The members of a field rule that Xray reads as domain lists and as
// address lists.
constexpr std::array<std::string_view, 2> kDomainKeys = {"domain", "domains"};
constexpr std::array<std::string_view, 4> kAddressKeys = {"ip", "source", "sourceIP", "localIP"};

// What "geoip:private" stands for in the community list: the private,
// shared, loopback, link-local, documentation, benchmark, multicast and
// reserved blocks of both families.
constexpr std::array<std::string_view, 21> kPrivateRanges = {
    "0.0.0.0/8",      "10.0.0.0/8",      "100.64.0.0/10",   "127.0.0.0/8",     "169.254.0.0/16",
    "172.16.0.0/12",  "192.0.0.0/24",    "192.0.2.0/24",    "192.88.99.0/24",  "192.168.0.0/16",
    "198.18.0.0/15",  "198.51.100.0/24", "203.0.113.0/24",  "224.0.0.0/4",     "240.0.0.0/4",
    "255.255.255.255/32", "::/128",      "::1/128",         "fc00::/7",        "fe80::/10",
    "ff00::/8",
};

bool is_one_of(std::string_view key, std::span<const std::string_view> names) {
  const std::string folded = go_fold(key);
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return go_fold(n) == folded; });
}

// The entries of a list as Xray reads one: an array of texts, or one text
// of comma-separated entries.
std::vector<std::string_view> list_entries(const Value& list) {
  std::vector<std::string_view> out;
  if (list.is_string()) {
    std::string_view rest = list.as_string();
    for (std::size_t comma; (comma = rest.find(',')) != std::string_view::npos; rest.remove_prefix(comma + 1)) {
      out.push_back(rest.substr(0, comma));
    }
    out.push_back(rest);
  } else if (list.is_array()) {
    for (const Value& v : list.as_array()) {
      if (v.is_string()) out.push_back(v.as_string());
    }
  }
  return out;
}

bool is_private_entry(std::string_view entry) {
  return entry.starts_with(kGeoIpPrefix) && text::iequals_ascii(entry.substr(kGeoIpPrefix.size()), "private");
}

template <class Visit>
void for_each_list(const Value& rules, std::span<const std::string_view> keys, Visit visit) {
  if (!rules.is_array()) return;
  for (const Value& rule : rules.as_array()) {
    if (!rule.is_object()) continue;
    for (const json::Member& m : rule.as_object()) {
      if (is_one_of(m.key, keys)) visit(m.value);
    }
  }
}

}  // namespace

std::vector<std::string> xray_asset_files(const json::Value& config) {
  std::set<std::string> files;
  const Value* routing = config.get("routing");
  const Value* rules = routing != nullptr ? routing->get("rules") : nullptr;
  if (rules == nullptr) return {};
  const auto note = [&files](std::string_view entry, std::string_view prefix, std::string_view list_file) {
    if (entry.starts_with(prefix)) {
      files.emplace(list_file);
    } else if (const std::optional<std::string_view> file = xray_ext_file(entry); file && !file->empty()) {
      files.emplace(*file);
    }
  };
  for_each_list(*rules, kDomainKeys, [&](const Value& list) {
    for (std::string_view entry : list_entries(list)) note(entry, kGeoSitePrefix, kXrayGeoSiteFile);
  });
  for_each_list(*rules, kAddressKeys, [&](const Value& list) {
    for (std::string_view entry : list_entries(list)) note(entry, kGeoIpPrefix, kXrayGeoIpFile);
  });
  return {files.begin(), files.end()};
}

void write_out_private_ranges(json::Value& rules) {
  if (!rules.is_array()) return;
  for (Value& rule : rules.as_array()) {
    if (!rule.is_object()) continue;
    for (json::Member& m : rule.as_object()) {
      if (!is_one_of(m.key, kAddressKeys)) continue;
      const std::vector<std::string_view> entries = list_entries(m.value);
      if (std::none_of(entries.begin(), entries.end(), is_private_entry)) continue;
      Array written;
      for (std::string_view entry : entries) {
        if (!is_private_entry(entry)) {
          written.push_back(Value(std::string(entry)));
          continue;
        }
        for (std::string_view range : kPrivateRanges) written.push_back(Value(std::string(range)));
      }
      m.value = Value(std::move(written));
    }
  }
}

}  // namespace tovra::coreconfig
