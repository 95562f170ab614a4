#pragma once
// The texts of the importers that do not sit next to their concept (the
// import limits live in config_import.h, the run checks in
// runnable_check.h), kept together so the wording is reviewed in one place.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/text/text_table.h"

namespace tovra::servers::msg {

#define TOVRA_TEXT TOVRA_TEXT_CONSTANT
#define TOVRA_PATTERN TOVRA_TEXT_FUNCTION
#include "desktop/servers/texts.inc"
#undef TOVRA_TEXT
#undef TOVRA_PATTERN

// This library's rows, for the catalogue the build exports whole.
#define TOVRA_TEXT TOVRA_TEXT_ROW
#define TOVRA_PATTERN TOVRA_TEXT_ROW
inline constexpr ::tovra::text::Row kServersTextRows[] = {
#include "desktop/servers/texts.inc"
};
#undef TOVRA_TEXT
#undef TOVRA_PATTERN

}  // namespace tovra::servers::msg
