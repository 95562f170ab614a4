#pragma once
// The helper's fixed texts, in one place.

#include <string>
#include <string_view>

#include "common/text/text_table.h"

namespace tovra::awg {

#define TOVRA_TEXT TOVRA_TEXT_CONSTANT
#define TOVRA_PATTERN TOVRA_TEXT_FUNCTION
#include "awg-service/texts.inc"
#undef TOVRA_TEXT
#undef TOVRA_PATTERN

// This library's rows, for the catalogue the build exports whole.
#define TOVRA_TEXT TOVRA_TEXT_ROW
#define TOVRA_PATTERN TOVRA_TEXT_ROW
inline constexpr ::tovra::text::Row kAwgServiceTextRows[] = {
#include "awg-service/texts.inc"
};
#undef TOVRA_TEXT
#undef TOVRA_PATTERN

inline constexpr std::string_view kHelperName = "tovra-awg-service";
inline constexpr std::string_view kHelperVersion = "1.0.0";
inline constexpr std::string_view kRunningLine = "running";

}  // namespace tovra::awg
