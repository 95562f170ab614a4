#pragma once
// The user-facing and log texts of the subscriptions library, kept together
// so the wording is reviewed in one place.

#include <string>
#include <string_view>

#include "common/text/text_table.h"

#include "desktop/state/records/messages.h"

namespace tovra::subscriptions::msg {

// This library's texts (its constants, its functions and its rows).
#define TOVRA_TEXT_FILE "desktop/subscriptions/texts.inc"
#define TOVRA_TEXT_ROWS kSubscriptionsTextRows
#include "common/text/text_table_body.inc"
// The address checks' texts, each headed by kSubscriptionSubject.
#define TOVRA_TEXT_FILE "desktop/subscriptions/address_texts.inc"
#define TOVRA_TEXT_ROWS kAddressCheckTextRows
#include "common/text/text_table_body.inc"
// The public download's texts, each headed by kBackgroundSubject.
#define TOVRA_TEXT_FILE "desktop/subscriptions/download_texts.inc"
#define TOVRA_TEXT_ROWS kPublicDownloadTextRows
#include "common/text/text_table_body.inc"

// The address rules are the setting's: one wording for both.
inline constexpr std::string_view kUrlInvalid = state::msg::kSubscriptionUrlInvalid;
inline constexpr std::string_view kUrlNotHttps = state::msg::kSubscriptionUrlNotHttps;
inline constexpr std::string_view kUrlCredentials = state::msg::kSubscriptionUrlCredentials;
inline constexpr std::string_view kUrlNoHost = state::msg::kSubscriptionUrlNoHost;
inline constexpr std::string_view kUrlLocalHost = state::msg::kSubscriptionUrlLocalHost;
inline constexpr std::string_view kUrlNoPort = state::msg::kSubscriptionUrlNoPort;

inline constexpr std::string_view kAgentFailed = "failed";
inline constexpr std::string_view kAgentStatusPrefix = "status=";
inline std::string agent_answer(std::string_view status, std::string_view bytes, std::string_view parsed,
                                std::string_view rich, std::string_view elapsed_ms) {
  return "status=" + std::string(status) + " bytes=" + std::string(bytes) + " parsed=" + std::string(parsed) +
         " rich=" + std::string(rich) + " elapsed_ms=" + std::string(elapsed_ms);
}
inline std::string merge_line(std::string_view responses, std::string_view servers, std::string_view elapsed_ms,
                              bool send_hwid) {
  return "subscription merge responses=" + std::string(responses) + " servers=" + std::string(servers) +
         " elapsed_ms=" + std::string(elapsed_ms) + " send_hwid=" + (send_hwid ? "true" : "false");
}

inline constexpr std::string_view kInvalidUrlSource = "invalid-url";
inline std::string fetch_ok(std::string_view elapsed_ms, std::string_view servers, std::string_view title,
                            std::string_view expire, std::string_view total, std::string_view announce_len) {
  return "fetch subscription ok elapsed_ms=" + std::string(elapsed_ms) + " servers=" + std::string(servers) +
         " title='" + std::string(title) + "' expire=" + std::string(expire) + " total=" + std::string(total) +
         " announce_len=" + std::string(announce_len);
}

// `message` with its leading `from` subject put as `to`; unchanged when it
// does not begin with `from`.
inline std::string reheaded(std::string_view message, std::string_view from, std::string_view to) {
  if (!message.starts_with(from)) return std::string(message);
  return std::string(to) + std::string(message.substr(from.size()));
}
inline std::string with_subject(std::string_view message, std::string_view subject) {
  return reheaded(message, kSubscriptionSubject, subject);
}

inline std::string as_logo_text(std::string_view message) {
  return reheaded(message, kBackgroundSubject, kLogoSubject);
}

}  // namespace tovra::subscriptions::msg
