#pragma once
// The multiplex block the settings ask for, and which outbounds can carry one.

#include "common/json/value.h"
#include "desktop/state/records/settings.h"

namespace tovra::coreconfig {

// {"enabled": true, "protocol": "smux", "max_connections": mux_concurrency,
// at least 1}.
json::Value multiplex_object(const state::TovraSettings& settings);

// sing-box refuses "multiplex" on other types, and on VLESS with a flow (the
// flow takes over the connection).
bool supports_multiplex(const json::Value& entry);

}  // namespace tovra::coreconfig
