#pragma once
// The user-facing and log texts of the subscriptions library, kept together
// so the wording is reviewed in one place.

#include <string>
#include <string_view>

#include "desktop/state/records/messages.h"

namespace tovra::subscriptions::msg {

// The address rules are the setting's: one wording for both.
inline constexpr std::string_view kUrlInvalid = state::msg::kSubscriptionUrlInvalid;
inline constexpr std::string_view kUrlNotHttps = state::msg::kSubscriptionUrlNotHttps;
inline constexpr std::string_view kUrlCredentials = state::msg::kSubscriptionUrlCredentials;
inline constexpr std::string_view kUrlNoHost = state::msg::kSubscriptionUrlNoHost;
inline constexpr std::string_view kUrlLocalHost = state::msg::kSubscriptionUrlLocalHost;
inline constexpr std::string_view kUrlNoPort = state::msg::kSubscriptionUrlNoPort;
inline constexpr std::string_view kDnsFailed = "subscription DNS lookup failed";
inline constexpr std::string_view kDnsTimedOut = "subscription DNS lookup timed out";
inline constexpr std::string_view kDnsEmpty = "subscription host resolved to no addresses";
inline constexpr std::string_view kDnsNonPublic = "subscription host resolved to a non-public address";
inline constexpr std::string_view kClientFailed = "subscription HTTPS client could not be created";
inline constexpr std::string_view kRequestFailedPrefix = "subscription request failed: ";
inline constexpr std::string_view kTooManyRedirects = "subscription has too many redirects";
inline constexpr std::string_view kRedirectNoLocation = "subscription redirect has no valid location";
inline constexpr std::string_view kRedirectInvalid = "subscription redirect URL is invalid";
inline constexpr std::string_view kTooLarge = "subscription exceeds the download limit";
inline constexpr std::string_view kInterrupted = "subscription download was interrupted";
inline constexpr std::string_view kTimedOut = "subscription download timed out";
inline constexpr std::string_view kHttpsRequestFailedPrefix = "subscription HTTPS request failed: ";

// An answer overtaken by a newer request for the same address that was
// stored meanwhile.
inline constexpr std::string_view kNewerAnswerKept =
    "a newer answer from this subscription was stored while this one was loading; the newer answer was kept";

inline constexpr std::string_view kLookupFailed = "lookup failed";
inline constexpr std::string_view kUncheckedAddressRefused = "connection to an unchecked address was refused";
inline constexpr std::string_view kRequestTimedOut = "request timed out";
inline std::string header_value_invalid(std::string_view name) {
  return "request header " + std::string(name) + " has an invalid value";
}

// Application-log lines of the download and of each identity's answer.
inline std::string attempt_failed(std::string_view attempt, std::string_view cause) {
  return "subscription request attempt=" + std::string(attempt) + " failed: " + std::string(cause);
}
inline std::string attempt_returned(std::string_view attempt, std::string_view status) {
  return "subscription request attempt=" + std::string(attempt) + " returned " + std::string(status);
}
// What the import of an answer left out: how many entries, and the first
// few as "{entry}: {reason}" joined by "; ".
inline std::string import_skipped(std::string_view count, std::string_view examples) {
  return "import skipped=" + std::string(count) + " first: " + std::string(examples);
}
// "subscription agent={agent} {rest}"
inline std::string agent_line(std::string_view agent, std::string_view rest) {
  return "subscription agent=" + std::string(agent) + " " + std::string(rest);
}
inline constexpr std::string_view kAgentFailed = "failed";
inline constexpr std::string_view kAgentStatusPrefix = "status=";
inline constexpr std::string_view kAgentParseFailedPrefix = "parse failed: ";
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

// Application-log lines of the three subscription loading flows.
// A subscription address as logs show it: "{origin}/ id={id}".
inline std::string log_source(std::string_view origin, std::string_view id) {
  return std::string(origin) + "/ id=" + std::string(id);
}
inline constexpr std::string_view kInvalidUrlSource = "invalid-url";
inline std::string fetch_start(std::string_view source) { return "fetch subscription source=" + std::string(source); }
inline constexpr std::string_view kFetchFailedPrefix = "fetch subscription failed: ";
inline std::string fetch_ok(std::string_view elapsed_ms, std::string_view servers, std::string_view title,
                            std::string_view expire, std::string_view total, std::string_view announce_len) {
  return "fetch subscription ok elapsed_ms=" + std::string(elapsed_ms) + " servers=" + std::string(servers) +
         " title='" + std::string(title) + "' expire=" + std::string(expire) + " total=" + std::string(total) +
         " announce_len=" + std::string(announce_len);
}
inline std::string refresh_start(std::string_view source) {
  return "refresh_subscription start source=" + std::string(source);
}
inline constexpr std::string_view kRefreshFailedPrefix = "manual subscription refresh failed: ";
inline std::string refresh_ok(std::string_view elapsed_ms, std::string_view servers, std::string_view title) {
  return "refresh_subscription ok elapsed_ms=" + std::string(elapsed_ms) + " servers=" + std::string(servers) +
         " title='" + std::string(title) + "'";
}
inline constexpr std::string_view kClearStart = "clear_subscription start";
// With the servers left: those the user added by hand.
inline std::string clear_ok(std::string_view servers) { return "clear_subscription ok servers=" + std::string(servers); }
inline std::string startup_refresh_start(std::string_view source) {
  return "startup subscription refresh start source=" + std::string(source);
}
inline constexpr std::string_view kStartupRefreshFailedPrefix = "startup subscription refresh failed: ";
inline constexpr std::string_view kStartupApplyFailedPrefix = "startup subscription apply failed: ";
inline constexpr std::string_view kStartupRefreshSkippedPrefix = "startup subscription refresh skipped: ";
inline std::string startup_refresh_ok(std::string_view servers, std::string_view title) {
  return "startup subscription refresh ok servers=" + std::string(servers) + " title='" + std::string(title) + "'";
}

// A value of a provider's metadata that is not stored, and why.
inline std::string meta_value_dropped(std::string_view what, std::string_view why) {
  return std::string(what) + " was not stored: " + std::string(why);
}
inline constexpr std::string_view kProviderProfileTooLong = "longer than 1048576 bytes, the most a backup restores";

// "server import was not persisted: {cause}; rollback succeeded"
inline std::string import_not_persisted(std::string_view cause) {
  return "server import was not persisted: " + std::string(cause) + "; rollback succeeded";
}

// `message` with its leading `from` subject put as `to`; unchanged when it
// does not begin with `from`.
inline std::string reheaded(std::string_view message, std::string_view from, std::string_view to) {
  if (!message.starts_with(from)) return std::string(message);
  return std::string(to) + std::string(message.substr(from.size()));
}
// The address checks are the subscription download's for every request of
// the library; another request puts its own subject in place of
// "subscription " ("subscription DNS lookup failed" -> "panel DNS lookup
// failed").
inline constexpr std::string_view kSubscriptionSubject = "subscription ";
inline std::string with_subject(std::string_view message, std::string_view subject) {
  return reheaded(message, kSubscriptionSubject, subject);
}

// Texts of the provider background download.
inline constexpr std::string_view kBackgroundSubject = "provider background ";
inline constexpr std::string_view kBackgroundUrlInvalid = "provider background URL is invalid";
inline constexpr std::string_view kBackgroundUrlTooLong = "provider background URL is too long";
inline constexpr std::string_view kBackgroundUrlNotHttps = "provider background URL must use HTTPS";
inline constexpr std::string_view kBackgroundUrlCredentials = "provider background URL must not contain credentials";
inline constexpr std::string_view kBackgroundUrlNoHost = "provider background URL has no host";
inline constexpr std::string_view kBackgroundUrlLocalHost = "provider background URL uses a local host";
inline constexpr std::string_view kBackgroundUrlNoPort = "provider background URL has no usable port";
inline constexpr std::string_view kBackgroundShaNotHex = "provider background SHA-256 must be lowercase hex";
inline constexpr std::string_view kBackgroundDimensions = "provider background dimensions are outside the contract";
inline constexpr std::string_view kBackgroundFocalPoint = "provider background focal point is outside the contract";
inline constexpr std::string_view kBackgroundScrim = "provider background scrim is outside the contract";
inline constexpr std::string_view kBackgroundCacheKeyInvalid = "provider background cache key is invalid";
inline constexpr std::string_view kBackgroundCacheDirFailed = "provider background cache directory could not be created";
inline constexpr std::string_view kBackgroundTempFileFailed = "provider background temporary cache file could not be created";
inline constexpr std::string_view kBackgroundCacheWriteFailed = "provider background cache write failed";
inline constexpr std::string_view kBackgroundCacheFlushFailed = "provider background cache flush failed";
inline constexpr std::string_view kBackgroundCachePublishFailed = "provider background cache publish failed";
inline constexpr std::string_view kBackgroundTimedOut = "provider background download timed out";
inline constexpr std::string_view kBackgroundClientFailed = "provider background HTTPS client could not be created";
inline constexpr std::string_view kBackgroundTooLarge = "provider background exceeds the download limit";
inline constexpr std::string_view kBackgroundInterrupted = "provider background download was interrupted";
inline constexpr std::string_view kBackgroundRequestFailed = "provider background HTTPS request failed";
inline constexpr std::string_view kBackgroundTooManyRedirects = "provider background has too many redirects";
inline constexpr std::string_view kBackgroundRedirectNoLocation = "provider background redirect has no valid location";
inline constexpr std::string_view kBackgroundRedirectInvalid = "provider background redirect URL is invalid";
inline constexpr std::string_view kBackgroundEmpty = "provider background response is empty";
inline std::string background_http_status(std::string_view status) {
  return "provider background HTTPS request returned " + std::string(status);
}
// Application-log line when the default background is shown instead.
inline std::string background_fallback(std::string_view key, std::string_view error) {
  return "provider background fallback key=" + std::string(key) + " error=" + std::string(error);
}

// Texts of the logo download (catalog entries and the provider's own logo).
// The download is the background's, so its texts are re-headed.
inline constexpr std::string_view kLogoSubject = "logo ";
inline constexpr std::string_view kLogoBadLength = "logo has an invalid byte length";
inline constexpr std::string_view kLogoFormatUnknown = "logo format could not be detected";
inline constexpr std::string_view kLogoFormatUnsupported = "logo format is not supported";
inline constexpr std::string_view kLogoHeaderUnreadable = "logo dimensions could not be read";
inline constexpr std::string_view kLogoTooLarge = "logo dimensions exceed the limit";
inline constexpr std::string_view kLogoDecodeFailed = "logo image could not be decoded";
inline constexpr std::string_view kLogoCacheFailed = "logo cache write failed";
inline std::string as_logo_text(std::string_view message) {
  return reheaded(message, kBackgroundSubject, kLogoSubject);
}
// Application-log line when the interface shows no logo.
inline std::string logo_fallback(std::string_view key, std::string_view error) {
  return "logo fallback key=" + std::string(key) + " error=" + std::string(error);
}

// Requests to the panel service. A failure to set up the request is the
// reply as it is; a failure of the request itself is the detail of
// "... failed: {}".
inline constexpr std::string_view kPanelSubject = "panel ";
inline constexpr std::string_view kResponseInterrupted = "response body was interrupted";
inline constexpr std::string_view kResponseTooLarge = "response body exceeds the download limit";

// Texts of the recommendation catalogue and its events.
inline constexpr std::string_view kRecommendationsFailedPrefix = "recommendations request failed: ";
inline std::string recommendations_status(std::string_view status) {
  return "recommendations request returned " + std::string(status);
}
inline constexpr std::string_view kInvalidRecommendationId = "invalid recommendation id";
inline constexpr std::string_view kInvalidRecommendationEvent = "invalid recommendation event";
inline constexpr std::string_view kInvalidRecommendationTarget = "invalid recommendation target";
inline constexpr std::string_view kInvalidRecommendationPlacement = "invalid recommendation placement";
inline constexpr std::string_view kTrackingFailedPrefix = "recommendation tracking failed: ";
inline std::string tracking_status(std::string_view status) {
  return "recommendation tracking returned " + std::string(status);
}

}  // namespace tovra::subscriptions::msg
