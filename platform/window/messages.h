#pragma once
// The window shells' texts, in one place.

#include <string>
#include <string_view>

#include "common/text/text_table.h"

namespace tovra::platform::window::msg {

// This library's texts (its constants, its functions and its rows).
#define TOVRA_TEXT_FILE "platform/window/texts.inc"
#define TOVRA_TEXT_ROWS kWindowShellTextRows
#include "common/text/text_table_body.inc"

}  // namespace tovra::platform::window::msg
