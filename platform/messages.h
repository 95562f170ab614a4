#pragma once
// The platform layer's texts that can reach the window, in one place.

#include <string>
#include <string_view>

#include "common/text/text_table.h"

namespace tovra::platform::msg {

// This library's texts (its constants, its functions and its rows).
#define TOVRA_TEXT_FILE "platform/texts.inc"
#define TOVRA_TEXT_ROWS kPlatformTextRows
#include "common/text/text_table_body.inc"

}  // namespace tovra::platform::msg
