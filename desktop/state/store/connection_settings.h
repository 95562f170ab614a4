#pragma once
// How settings meet a connection: the engine's refusals, whether provider
// routing is in use, and the connection-settings identity text that tells
// whether a settings change must restart the running connection.

#include <string>

#include "common/result.h"
#include "desktop/state/store/app_state.h"

namespace tovra::state {

Status validate_engine_settings(const TovraServer& server, const TovraSettings& settings);
// The same over the server's `raw` already parsed.
Status validate_engine_settings(const TovraServer& server, const json::Value& raw, const TovraSettings& settings);
bool is_provider_routing_active(const TovraSettings& settings);
// 64 lowercase hexadecimal characters.
std::string connection_settings_json(const TovraSettings& settings);
bool connection_settings_changed(const AppStateData& data, const TovraSettings& new_settings);

}  // namespace tovra::state
