#pragma once
// The subscription metadata of the chosen answer: its header fields first,
// then its JSON body for what they left empty, the device notices, and an
// explanation when the answer held no servers.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/http/header_map.h"
#include "desktop/state/records/subscription_meta_record.h"

namespace tovra::subscriptions {

using http::HeaderMap;

inline constexpr std::string_view kNoticeHwidNotAccepted =
    "Подписка требует HWID, но сервер не принял идентификатор устройства Tovra.";
inline constexpr std::string_view kNoticeHwidLimit = "Достигнут лимит устройств HWID для этой подписки.";
inline constexpr std::string_view kDefaultSubscriptionTitle = "Tovra subscription";

// The cleaned text of one header: printable ASCII only, trimmed, with a
// "base64:"/"b64:" prefix, percent escapes or a bare base64 wrapping undone.
// Empty when missing or unusable.
std::string subscription_header_text(const HeaderMap& headers, std::string_view name);

// 4 per control character, 1 more for any character that is neither
// alphanumeric, white space nor ASCII punctuation.
std::size_t text_noise_score(std::string_view text);

state::SubscriptionMeta read_subscription_meta(const HeaderMap& headers, std::string_view body,
                                               std::size_t server_count);

// The longest title and announcement kept (in characters); a provider's
// longer text is cut there.
inline constexpr std::size_t kMaxTitleChars = 256;
inline constexpr std::size_t kMaxAnnounceChars = 4096;

// Fills an empty title from the profile title (and back), else from the
// subscription address's host, else the default title. Then bounds the
// record to what the program stores (and its backup restores): the title
// texts and the announcement are cut to their limits; each link is kept in
// the form the program opens (a web address without a scheme gets
// "https://"; http, https and tg: links stay) or dropped, and so is a
// provider profile longer than a backup takes. Returns one log line for
// each value dropped.
std::vector<std::string> normalize_subscription_meta(state::SubscriptionMeta& meta, std::string_view url);

}  // namespace tovra::subscriptions
