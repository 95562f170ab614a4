#pragma once
// The texts of the upkeep poll, the statistics and the checks of a running
// connection, kept together for review.

#include <string>
#include <string_view>

#include "common/text/text_table.h"

namespace tovra::runtime::msg {

// This library's texts (its constants, its functions and its rows).
#define TOVRA_TEXT_FILE "desktop/runtime/upkeep_texts.inc"
#define TOVRA_TEXT_ROWS kUpkeepTextRows
#include "common/text/text_table_body.inc"

}  // namespace tovra::runtime::msg
