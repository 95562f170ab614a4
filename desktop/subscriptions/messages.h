#pragma once
// The user-facing texts of the subscription download, kept together so the
// wording is reviewed in one place.

#include <string>
#include <string_view>

namespace tovra::subscriptions::msg {

inline constexpr std::string_view kUrlInvalid = "subscription URL is invalid";
inline constexpr std::string_view kUrlNotHttps = "subscription URL must use HTTPS";
inline constexpr std::string_view kUrlCredentials = "subscription URL must not contain credentials";
inline constexpr std::string_view kUrlNoHost = "subscription URL has no host";
inline constexpr std::string_view kUrlLocalHost = "subscription URL uses a local host";
inline constexpr std::string_view kUrlNoPort = "subscription URL has no usable port";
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

// Application-log line of an entry the import of an answer left out.
inline std::string import_skipped(std::string_view entry, std::string_view reason) {
  return "import skipped " + std::string(entry) + ": " + std::string(reason);
}

}  // namespace tovra::subscriptions::msg
