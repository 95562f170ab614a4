#pragma once
// The window's texts: the tray, the rule-set log lines, the title of
// safe UI QA mode. Kept together so the wording is reviewed in one place.

#include <string>
#include <string_view>

#include "common/text/text_table.h"

#include "common/version.h"
#include "desktop/app/tray_labels.h"

namespace tovra::app::msg {

#define TOVRA_TEXT TOVRA_TEXT_CONSTANT
#define TOVRA_PATTERN TOVRA_TEXT_FUNCTION
#include "desktop/app/window_texts.inc"
#undef TOVRA_TEXT
#undef TOVRA_PATTERN

// This library's rows, for the catalogue the build exports whole.
#define TOVRA_TEXT TOVRA_TEXT_ROW
#define TOVRA_PATTERN TOVRA_TEXT_ROW
inline constexpr ::tovra::text::Row kWindowTextRows[] = {
#include "desktop/app/window_texts.inc"
};
#undef TOVRA_TEXT
#undef TOVRA_PATTERN

inline constexpr std::string_view kTrayId = "tovra-tray";
// The tray's items in the interface's languages (English first, the
// fallback): made by the build from the interface's texts
// (desktop/frontend/src/i18n/backend/tray.json) into tray_labels.h.
inline constexpr std::string_view kSafeUiQaTitle = "Tovra Desktop " TOVRA_VERSION_TEXT " - SAFE UI QA";

}  // namespace tovra::app::msg
