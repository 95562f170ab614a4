#pragma once
// The user-facing texts of the application state (settings checks, durable
// files, connection prerequisites), kept together so the wording is
// reviewed in one place.

#include <string>
#include <string_view>

#include "common/text/text_table.h"

namespace tovra::state::msg {

// This library's texts (its constants, its functions and its rows).
#define TOVRA_TEXT_FILE "desktop/state/records/texts.inc"
#define TOVRA_TEXT_ROWS kStateTextRows
#include "common/text/text_table_body.inc"

// A switch that failed while the old connection runs again: the interface's
// code, which the page translates, then why the new server failed.
inline constexpr std::string_view kSwitchPreviousActive = "server_switch_previous_active";

}  // namespace tovra::state::msg
