#pragma once
// The user-facing and log texts of the shell (backup, launch at login, the
// command dispatcher), kept together so the wording is reviewed in one place.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/text/text_table.h"

#include "desktop/subscriptions/messages.h"
#include "platform/facility_names.h"

namespace tovra::shell::msg {

// This library's texts (its constants, its functions and its rows).
#define TOVRA_TEXT_FILE "desktop/shell/texts.inc"
#define TOVRA_TEXT_ROWS kShellTextRows
#include "common/text/text_table_body.inc"

// A core asset download's failure: the public download's text (headed as
// the provider background's) headed by the file's name instead
// ("geosite.dat download timed out").
inline std::string core_asset_failure(std::string_view download_text, std::string_view file) {
  return subscriptions::msg::reheaded(download_text, subscriptions::msg::kBackgroundSubject, std::string(file) + " ");
}

inline std::string startup_loaded(std::string_view servers, bool subscription_url_present, std::string_view title) {
  return "startup state loaded servers=" + std::string(servers) +
         " subscription_url_present=" + (subscription_url_present ? "true" : "false") + " title='" +
         std::string(title) + "'";
}

}  // namespace tovra::shell::msg
