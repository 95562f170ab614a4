#pragma once
// The user-facing texts of the application state (settings checks, durable
// files, connection prerequisites), kept together so the wording is
// reviewed in one place.

#include <string>
#include <string_view>

#include "common/text/text_table.h"

namespace tovra::state::msg {

#define TOVRA_TEXT TOVRA_TEXT_CONSTANT
#define TOVRA_PATTERN TOVRA_TEXT_FUNCTION
#include "desktop/state/records/texts.inc"
#undef TOVRA_TEXT
#undef TOVRA_PATTERN

// This library's rows, for the catalogue the build exports whole.
#define TOVRA_TEXT TOVRA_TEXT_ROW
#define TOVRA_PATTERN TOVRA_TEXT_ROW
inline constexpr ::tovra::text::Row kStateTextRows[] = {
#include "desktop/state/records/texts.inc"
};
#undef TOVRA_TEXT
#undef TOVRA_PATTERN

// A switch that failed while the old connection runs again: the interface's
// code, which the page translates, then why the new server failed.
inline constexpr std::string_view kSwitchPreviousActive = "server_switch_previous_active";

}  // namespace tovra::state::msg
