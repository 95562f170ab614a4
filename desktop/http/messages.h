#pragma once
// The HTTP client's texts, in one place.

#include <string>
#include <string_view>

#include "common/text/text_table.h"

namespace tovra::http::msg {

// This library's texts (its constants, its functions and its rows).
#define TOVRA_TEXT_FILE "desktop/http/texts.inc"
#define TOVRA_TEXT_ROWS kHttpTextRows
#include "common/text/text_table_body.inc"

}  // namespace tovra::http::msg
