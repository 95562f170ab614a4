#pragma once
// The ping commands: measure one server or the whole list on the user's
// request, write the latencies into the servers (only into servers and probe
// settings that are still the ones measured), save when something changed,
// push the snapshot and answer with it. The measuring runs under ping_lock
// alone, so connect, disconnect and the poll are not held up by a sweep;
// operation_lock is taken only for the write-back.

#include <optional>
#include <string>

#include "common/result.h"
#include "desktop/state/ports/app_handle.h"
#include "desktop/state/store/app_state.h"
#include "desktop/state/store/snapshot.h"

namespace tovra::runtime {

// With the ping method exactly http_get, the fastest measurement of every
// server that is not an AmneziaWG server (those get no result): its cache
// when `reuse_cached_get` and fresh, else only a measurement finished after
// the command began. Any other method probes every server directly.
Result<state::AppSnapshot> ping_all_servers(state::AppHandle& app, state::TovraAppState& state,
                                            bool reuse_cached_get);

// Probes one server. A failed probe still records the server as unavailable
// (9999), saves and pushes the snapshot, and then answers with an error:
// the marker refusal as it is, for an Xray server the XHTTP probe's message,
// else "Server data-plane probe failed; the server was marked unavailable".
// A probe that cannot be made here (its core is missing) changes nothing and
// answers why.
Result<state::AppSnapshot> ping_server(state::AppHandle& app, state::TovraAppState& state,
                                       const std::string& server_id);

}  // namespace tovra::runtime
