#pragma once
// The texts of the importers that do not sit next to their concept (the
// import limits live in config_import.h, the run checks in
// runnable_check.h), kept together so the wording is reviewed in one place.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/text/text_table.h"

namespace tovra::servers::msg {

// This library's texts (its constants, its functions and its rows).
#define TOVRA_TEXT_FILE "desktop/servers/texts.inc"
#define TOVRA_TEXT_ROWS kServersTextRows
#include "common/text/text_table_body.inc"

}  // namespace tovra::servers::msg
