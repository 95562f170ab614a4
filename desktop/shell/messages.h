#pragma once
// The user-facing and log texts of the shell (backup, launch at login, the
// command dispatcher), kept together so the wording is reviewed in one place.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/text/text_table.h"

#include "platform/facility_names.h"

namespace tovra::shell::msg {

#define TOVRA_TEXT TOVRA_TEXT_CONSTANT
#define TOVRA_PATTERN TOVRA_TEXT_FUNCTION
#include "desktop/shell/texts.inc"
#undef TOVRA_TEXT
#undef TOVRA_PATTERN

// This library's rows, for the catalogue the build exports whole.
#define TOVRA_TEXT TOVRA_TEXT_ROW
#define TOVRA_PATTERN TOVRA_TEXT_ROW
inline constexpr ::tovra::text::Row kShellTextRows[] = {
#include "desktop/shell/texts.inc"
};
#undef TOVRA_TEXT
#undef TOVRA_PATTERN

inline constexpr std::string_view kBackupLabel = "backup";

inline std::string startup_loaded(std::string_view servers, bool subscription_url_present, std::string_view title) {
  return "startup state loaded servers=" + std::string(servers) +
         " subscription_url_present=" + (subscription_url_present ? "true" : "false") + " title='" +
         std::string(title) + "'";
}

}  // namespace tovra::shell::msg
