#pragma once
// The small records: subscription metadata, per-application rules and the
// saved Windows proxy values with their lease file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "common/result.h"

namespace tovra::state {

struct SubscriptionMeta {
  std::string title;
  std::string profile_title;
  std::string announce;
  std::string announce_url;
  std::string support_url;
  std::string web_page_url;
  std::optional<std::uint64_t> update_interval;
  std::optional<std::uint64_t> upload;
  std::optional<std::uint64_t> download;
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> expire;
  std::string premium_features;

  bool operator==(const SubscriptionMeta&) const = default;
};

struct AppRule {
  std::string name;
  std::string path;
  std::string mode;
  std::optional<std::string> source;

  bool operator==(const AppRule&) const = default;
};

struct WindowsProxyState {
  std::optional<std::uint32_t> enabled;
  std::optional<std::string> server;
  std::optional<std::string> bypass;

  bool operator==(const WindowsProxyState&) const = default;
};

struct WindowsProxyLeaseJournal {
  std::uint32_t version = 1;
  WindowsProxyState original;

  bool operator==(const WindowsProxyLeaseJournal&) const = default;
};

// ---- SubscriptionMeta -----------------------------------------------------
Result<SubscriptionMeta> parse_subscription_meta_json(std::string_view text);
Result<SubscriptionMeta> read_subscription_meta_value(const json::Value& value);
std::string serialize_subscription_meta(const SubscriptionMeta& meta);          // indented
std::string subscription_meta_compact(const SubscriptionMeta& meta);            // compact, declared order
json::Value subscription_meta_to_value(const SubscriptionMeta& meta);           // generic (sorted keys)

// ---- AppRule --------------------------------------------------------------
Result<std::vector<AppRule>> read_app_rules_value(const json::Value& value);
json::Value app_rules_to_json_value(const std::vector<AppRule>& rules);

// ---- Windows proxy lease --------------------------------------------------
Result<WindowsProxyLeaseJournal> parse_windows_proxy_lease_json(std::string_view text);
std::string serialize_windows_proxy_lease(const WindowsProxyLeaseJournal& lease);

}  // namespace tovra::state
