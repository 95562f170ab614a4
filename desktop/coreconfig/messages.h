#pragma once
// User-facing texts of the core configuration builders, kept in one place so
// that their wording is reviewed together.

#include <string_view>

#include "common/text/text_table.h"

#include "common/wgconf/messages.h"
#include "desktop/servers/messages.h"
#include "desktop/servers/runnable_check.h"

namespace tovra::coreconfig::msg {

// This library's texts (its constants, its functions and its rows).
#define TOVRA_TEXT_FILE "desktop/coreconfig/texts.inc"
#define TOVRA_TEXT_ROWS kCoreconfigTextRows
#include "common/text/text_table_body.inc"

inline constexpr std::string_view kHysteriaLinkInvalid = servers::msg::kHysteriaLinkInvalid;

inline constexpr std::string_view kWireGuardHooksNotAllowed = wgconf::msg::kHookCommandsNotAllowed;

inline constexpr std::string_view kHysteria2ObfsPasswordMissing = servers::msg::kHysteria2ObfsPasswordMissing;
inline constexpr std::string_view kXrayEchConfigListNotBase64 = servers::msg::kEchConfigListNotBase64;

}  // namespace tovra::coreconfig::msg
