#pragma once
// The JSON reader's texts, in one place.

#include <string>
#include <string_view>

#include "common/text/text_table.h"

namespace tovra::json::msg {

// This library's texts (its constants, its functions and its rows).
#define TOVRA_TEXT_FILE "common/json/texts.inc"
#define TOVRA_TEXT_ROWS kJsonTextRows
#include "common/text/text_table_body.inc"

}  // namespace tovra::json::msg
