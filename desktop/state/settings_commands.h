#pragma once
// The bodies of save_settings and select_server.

#include <string>

#include "common/result.h"
#include "desktop/state/app_handle.h"
#include "desktop/state/snapshot.h"

namespace tovra::state {

Result<AppSnapshot> save_settings(AppHandle& app, TovraAppState& state, TovraSettings settings);
Result<AppSnapshot> select_server(AppHandle& app, TovraAppState& state, const std::string& server_id);

}  // namespace tovra::state
