#pragma once
// A subscription's metadata as the state keeps it: its titles, notices,
// links, traffic counters and expiry. (The subscriptions floor works out
// these values from an answer: desktop/subscriptions/subscription_meta.h.)

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

Result<SubscriptionMeta> parse_subscription_meta_json(std::string_view text);
Result<SubscriptionMeta> read_subscription_meta_value(const json::Value& value);
std::string serialize_subscription_meta(const SubscriptionMeta& meta);          // indented
std::string subscription_meta_compact(const SubscriptionMeta& meta);            // compact, declared order
json::Value subscription_meta_to_value(const SubscriptionMeta& meta);           // generic (sorted keys)

}  // namespace tovra::state
