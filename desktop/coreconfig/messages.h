#pragma once
// User-facing texts of the core configuration builders, kept in one place so
// that their wording is reviewed together.

#include <string_view>

#include "common/text/text_table.h"

#include "common/wgconf/conf_lines.h"
#include "desktop/servers/messages.h"
#include "desktop/servers/runnable_check.h"

namespace tovra::coreconfig::msg {

#define TOVRA_TEXT TOVRA_TEXT_CONSTANT
#define TOVRA_PATTERN TOVRA_TEXT_FUNCTION
#include "desktop/coreconfig/texts.inc"
#undef TOVRA_TEXT
#undef TOVRA_PATTERN

// This library's rows, for the catalogue the build exports whole.
#define TOVRA_TEXT TOVRA_TEXT_ROW
#define TOVRA_PATTERN TOVRA_TEXT_ROW
inline constexpr ::tovra::text::Row kCoreconfigTextRows[] = {
#include "desktop/coreconfig/texts.inc"
};
#undef TOVRA_TEXT
#undef TOVRA_PATTERN

inline constexpr std::string_view kHysteriaLinkInvalid = servers::msg::kHysteriaLinkInvalid;

inline constexpr std::string_view kWireGuardHooksNotAllowed = wgconf::kHookCommandsNotAllowed;

inline constexpr std::string_view kHysteria2ObfsPasswordMissing = servers::msg::kHysteria2ObfsPasswordMissing;
inline constexpr std::string_view kXrayEchConfigListNotBase64 = servers::kEchConfigListNotBase64;

}  // namespace tovra::coreconfig::msg
