#pragma once
// The texts of the upkeep poll, the statistics and the checks of a running
// connection, kept together for review.

#include <string>
#include <string_view>

namespace tovra::runtime::msg {

inline constexpr std::string_view kAutoReconnecting = "Auto reconnecting...";
inline std::string auto_reconnect_failed(std::string_view cause) { return "auto reconnect failed: " + std::string(cause); }
inline std::string subscription_refresh_failed_log(std::string_view cause) {
  return "subscription refresh failed: " + std::string(cause);
}

inline std::string stats_unavailable(std::string_view cause) { return "stats unavailable: " + std::string(cause); }
inline std::string stats_parse_failed(std::string_view cause) { return "stats parse failed: " + std::string(cause); }
// No sing-box with a control API runs, so there is nobody to ask.
inline constexpr std::string_view kNoControlApi = "no control API is running";

inline constexpr std::string_view kHealthCheckDisabled = "health check disabled";
// A host without the system's interfaces (a test's) cannot tell whether an
// AmneziaWG split tunnel is ready.
inline constexpr std::string_view kAwgReadinessUnavailable = "AmneziaWG readiness cannot be checked in this host";
inline constexpr std::string_view kHealthCheckDisabledCoreDown = "health check disabled; the core is not running";

inline std::string endpoint_failed(std::string_view url, std::string_view cause) {
  return std::string(url) + ": " + std::string(cause);
}
inline std::string endpoint_returned(std::string_view url, std::string_view status_text) {
  return std::string(url) + " returned " + std::string(status_text);
}

}  // namespace tovra::runtime::msg
