#pragma once
// The window's texts: the tray, the rule-set log lines, the title of
// safe UI QA mode. Kept together so the wording is reviewed in one place.

#include <string>
#include <string_view>

#include "common/version.h"
#include "desktop/app/tray_labels.h"

namespace tovra::app::msg {

inline constexpr std::string_view kTrayId = "tovra-tray";
inline constexpr std::string_view kTrayTooltip = "Tovra Desktop";
// The tray's items in the interface's languages (English first, the
// fallback): made by the build from the interface's texts
// (desktop/frontend/src/i18n/backend/tray.json) into tray_labels.h.
inline constexpr std::string_view kSafeUiQaTitle = "Tovra Desktop " TOVRA_VERSION_TEXT " - SAFE UI QA";

inline std::string rule_sets_found(std::string_view folder) { return "Rule sets: " + std::string(folder); }
inline constexpr std::string_view kEndRequested = "asked by the system to end; quitting";
inline constexpr std::string_view kDisplayLost = "the display went away; stopping the connection before the end";

inline constexpr std::string_view kRuleSetsRemote = "Rule sets: none bundled, falling back to remote downloads";

}  // namespace tovra::app::msg
