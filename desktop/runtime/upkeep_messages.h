#pragma once
// The texts of the upkeep poll, the statistics and the checks of a running
// connection, kept together for review.

#include <string>
#include <string_view>

#include "common/text/text_table.h"

namespace tovra::runtime::msg {

#define TOVRA_TEXT TOVRA_TEXT_CONSTANT
#define TOVRA_PATTERN TOVRA_TEXT_FUNCTION
#include "desktop/runtime/upkeep_texts.inc"
#undef TOVRA_TEXT
#undef TOVRA_PATTERN

// This library's rows, for the catalogue the build exports whole.
#define TOVRA_TEXT TOVRA_TEXT_ROW
#define TOVRA_PATTERN TOVRA_TEXT_ROW
inline constexpr ::tovra::text::Row kUpkeepTextRows[] = {
#include "desktop/runtime/upkeep_texts.inc"
};
#undef TOVRA_TEXT
#undef TOVRA_PATTERN

}  // namespace tovra::runtime::msg
