#pragma once
// The connect and disconnect flows around the connection start: the
// interface's connect and disconnect command bodies, the connect attempt
// with its checkpoint and rollback, and the stop of the runtime that
// disconnect, quit and the elevated restart share.

#include <expected>
#include <optional>
#include <string>

#include "common/result.h"
#include "desktop/state/ports/app_handle.h"
#include "desktop/state/ports/connection_runtime.h"
#include "desktop/state/store/app_state.h"
#include "desktop/state/store/snapshot.h"

namespace tovra::runtime {

// The connect command: refused in safe UI QA mode, then under the operation
// lock and the shutdown guard, the connect flow.
Result<state::AppSnapshot> connect_guarded(state::AppHandle& app, state::TovraAppState& state,
                                           const std::optional<std::string>& server_id);

// One connect attempt with the caller holding the operation lock: the
// checkpoint, "connecting" (cleared again on every way out), the pushed
// snapshots, the attempt and, when it fails, the rollback; its message is
// the error then. A connect that asks for the connection already running
// (the same server with the same connection settings, its core alive)
// answers with it and starts nothing.
Result<state::AppSnapshot> ensure_connection_flow(state::AppHandle& app, state::TovraAppState& state,
                                                  const std::optional<std::string>& server_id);

// A failed connect attempt: its text, and whose failure it is. A candidate
// failure (the last candidate's check did not pass, or no server passed)
// may pass at a later attempt; any other would fail the same way again.
struct ConnectFailure {
  Error error;
  state::StartFailureKind kind = state::StartFailureKind::Other;
};
using ConnectResult = std::expected<void, ConnectFailure>;

// Starts the requested server and saves the selection (an explicitly
// requested server turns fastest selection off). Without one: with fastest
// selection off the selected server (else the first of the list); with it
// on, the measured servers fastest first (in TUN mode then the AmneziaWG
// servers), one after another until one passes. A start that fails as the
// candidate's own (StartFailureKind::Candidate) moves on to the next; any
// other ends the attempt. With no candidate left the last candidate's
// failure is the result, or "No server passed the HTTPS connection check"
// when there was none.
ConnectResult attempt_connect(state::AppHandle& app, state::TovraAppState& state,
                              const std::optional<std::string>& server_id);

// Ends the connection the user wanted: no connection is wanted or being
// made, and the runtime is taken down (with the clean-up of left-over cores
// outside safe UI QA mode).
void stop_runtime(state::AppHandle& app, state::TovraAppState& state, bool safe_ui_qa);

// The disconnect itself, with the operation lock held by the caller: stop,
// remove the generated configurations, save, and note it in the history.
// A save that fails after the stop answers with the snapshot all the same,
// its text kept as last_error.
Result<state::AppSnapshot> disconnect_runtime(state::AppHandle& app, state::TovraAppState& state);

// The disconnect command: in safe UI QA mode the unchanged snapshot; else
// under the operation lock and the shutdown guard, disconnect_runtime.
Result<state::AppSnapshot> disconnect_command(state::AppHandle& app, state::TovraAppState& state);

}  // namespace tovra::runtime
