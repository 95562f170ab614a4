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
// An entry the import of an answer left out.
inline std::string import_skipped(std::string_view entry, std::string_view reason) {
  return "import skipped " + std::string(entry) + ": " + std::string(reason);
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

}  // namespace tovra::subscriptions::msg
