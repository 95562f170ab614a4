#pragma once
// The add_link command: whatever the user pasted (share links, a WireGuard
// or AmneziaWG configuration, a Clash, sing-box or Xray document, a base64
// block) is imported and appended to the stored list under "manual-N" ids.
// Servers are only added: the settings are not checked against the engine
// and a running connection is left alone.

#include <string_view>

#include "common/result.h"
#include "desktop/state/ports/app_handle.h"
#include "desktop/state/store/app_state.h"
#include "desktop/state/store/snapshot.h"
#include "desktop/subscriptions/messages.h"

namespace tovra::subscriptions {

using msg::kNoSupportedServers;

Result<state::AppSnapshot> add_link(state::AppHandle& app, state::TovraAppState& state, std::string_view link);

}  // namespace tovra::subscriptions
