#pragma once
// The helper's fixed texts, in one place.

#include <string>
#include <string_view>

#include "common/text/text_table.h"

namespace tovra::awg {

// This library's texts (its constants, its functions and its rows).
#define TOVRA_TEXT_FILE "awg-service/texts.inc"
#define TOVRA_TEXT_ROWS kAwgServiceTextRows
#include "common/text/text_table_body.inc"

inline constexpr std::string_view kHelperName = "tovra-awg-service";
inline constexpr std::string_view kHelperVersion = "1.0.0";
inline constexpr std::string_view kRunningLine = "running";

}  // namespace tovra::awg
