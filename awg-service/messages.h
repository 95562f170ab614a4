#pragma once
// The helper's fixed texts, in one place.

#include <string>
#include <string_view>

namespace tovra::awg {

inline constexpr std::string_view kHelperName = "tovra-awg-service";
inline constexpr std::string_view kHelperVersion = "1.0.0";
inline constexpr std::string_view kUsageLine =
    "usage: tovra-awg-service version|validate|install|stop|status CONFIG_PATH";
inline constexpr std::string_view kFailureLine = "AmneziaWG operation failed";
inline constexpr std::string_view kRunningLine = "running";

inline constexpr std::string_view kDisplayPrefix = "Tovra AmneziaWG Tunnel: ";

inline constexpr std::string_view kTunnelNameInvalid = "Tunnel name is not valid";
inline constexpr std::string_view kTransitionTimedOut = "service state transition timed out";
inline std::string config_place_untrusted(std::string_view path) {
  return "the configuration " + std::string(path) + " is in a place that other users can change";
}

}  // namespace tovra::awg
