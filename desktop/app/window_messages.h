#pragma once
// The window's texts: the tray, the setup step's log lines, the title of
// safe UI QA mode. Kept together so the wording is reviewed in one place.

#include <string>
#include <string_view>

namespace tovra::app::msg {

inline constexpr std::string_view kTrayId = "tovra-tray";
inline constexpr std::string_view kTrayTooltip = "Tovra Desktop";
inline constexpr std::string_view kTrayShow = "Open Tovra";
inline constexpr std::string_view kTrayConnect = "Connect / reconnect";
inline constexpr std::string_view kTrayDisconnect = "Disconnect";
inline constexpr std::string_view kTrayLogs = "Open logs";
inline constexpr std::string_view kTrayQuit = "Quit";

inline constexpr std::string_view kSafeUiQaTitle = "Tovra Desktop 0.4.15 - SAFE UI QA";

inline constexpr std::string_view kSetupStarted = "window setup started";
inline constexpr std::string_view kSafeUiQaSuffix = " (safe UI QA)";
inline std::string rule_sets_found(std::string_view folder) { return "Rule sets: " + std::string(folder); }
inline constexpr std::string_view kRuleSetsRemote = "Rule sets: none bundled, falling back to remote downloads";
inline std::string login_setting_not_applied(std::string_view cause) {
  return "Windows login setting could not be applied: " + std::string(cause);
}

}  // namespace tovra::app::msg
