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

// The longest text of the metadata that a backup of it restores.
inline constexpr std::size_t kMaxMetadataText = 1048576;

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

// A proxy value that was stored with another registry type than the one
// its field holds (a text ProxyEnable, a binary ProxyServer, ...), kept as
// the system had it so the restore puts it back instead of deleting it.
struct SavedRegistryValue {
  std::string name;    // "ProxyEnable", "ProxyServer", ...
  std::uint32_t type = 0;  // the registry type number
  std::string data;    // its bytes as the registry holds them
  bool operator==(const SavedRegistryValue&) const = default;
};

struct WindowsProxyState {
  std::optional<std::uint32_t> enabled;
  std::optional<std::string> server;
  std::optional<std::string> bypass;
  // Members that later leases add; a lease file without them restores the
  // three values above only, as it always did.
  // Whether AutoConfigURL was saved (and cleared) under the lease, and its
  // text then (none: it was not set).
  bool auto_config_saved = false;
  std::optional<std::string> auto_config_url = std::nullopt;
  // Values of an unexpected registry type, in place of their field, and
  // DefaultConnectionSettings (its automatic-detection flag is cleared
  // under the lease), kept as type and bytes.
  std::vector<SavedRegistryValue> other_types = {};
  // The desktop's own proxy settings as the platform saved them, where the
  // values above cannot say them exactly (an opaque text of the platform).
  std::optional<std::string> desktop_settings = std::nullopt;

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
