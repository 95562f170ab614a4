#pragma once
// The window's texts: the tray, the rule-set log lines, the title of
// safe UI QA mode. Kept together so the wording is reviewed in one place.

#include <string>
#include <string_view>

#include "common/text/text_table.h"

#include "common/version.h"
#include "desktop/app/tray_labels.h"

namespace tovra::app::msg {

// This library's texts (its constants, its functions and its rows).
#define TOVRA_TEXT_FILE "desktop/app/window_texts.inc"
#define TOVRA_TEXT_ROWS kWindowTextRows
#include "common/text/text_table_body.inc"

inline constexpr std::string_view kTrayId = "tovra-tray";
// The tray's items in the interface's languages (English first, the
// fallback): made by the build from the interface's texts
// (desktop/frontend/src/i18n/backend/tray.json) into tray_labels.h.
inline constexpr std::string_view kSafeUiQaTitle = "Tovra Desktop " TOVRA_VERSION_TEXT " - SAFE UI QA";

}  // namespace tovra::app::msg
