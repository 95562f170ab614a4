#pragma once
// The user-facing and log texts of the shell (backup, launch at login, the
// command dispatcher), kept together so the wording is reviewed in one place.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/text/text_table.h"

#include "platform/facility_names.h"

namespace tovra::shell::msg {

// This library's texts (its constants, its functions and its rows).
#define TOVRA_TEXT_FILE "desktop/shell/texts.inc"
#define TOVRA_TEXT_ROWS kShellTextRows
#include "common/text/text_table_body.inc"

inline std::string startup_loaded(std::string_view servers, bool subscription_url_present, std::string_view title) {
  return "startup state loaded servers=" + std::string(servers) +
         " subscription_url_present=" + (subscription_url_present ? "true" : "false") + " title='" +
         std::string(title) + "'";
}

}  // namespace tovra::shell::msg
