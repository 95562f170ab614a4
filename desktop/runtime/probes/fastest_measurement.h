#pragma once
// The fastest-server measurement and its cache: every server measured with
// http_get through a temporary core, one measurement at a time (fastest_lock),
// the results kept under the key of the servers and probe settings they
// belong to, fresh for 300 s (60 s when no server answered). The cache orders
// a connect's automatic choice, lets the ping commands reuse a recent
// measurement and names the fastest server in the snapshot. A background
// measurement keeps it fresh while no connection runs or is being made.

#include <chrono>
#include <optional>
#include <vector>

#include "desktop/runtime/probes/probe_results.h"
#include "desktop/state/ports/app_handle.h"
#include "desktop/state/records/server.h"
#include "desktop/state/records/server_list.h"
#include "desktop/state/records/settings.h"
#include "desktop/state/store/app_state.h"

namespace tovra::runtime {

// Measured and younger than 300 whole seconds when one result is a valid
// latency (1..9998 ms), than 60 when none is.
bool fastest_cache_is_fresh(const state::FastestCache& cache,
                            std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The latencies of `servers` (the caller's copies; AmneziaWG servers do not
// belong here) with the ping method http_get: the cached ones when they are
// fresh and, with `not_before`, stored at or after it; otherwise a new
// measurement, stored in the cache. A cache keyed for other servers or probe
// settings is keyed anew when the servers and settings given are the current
// ones; when they are not (or a commit changes them during the measurement),
// the answer is empty. Waits while another measurement runs. Never fails.
std::vector<ProbeResult> measure_fastest(state::AppHandle& app, state::TovraAppState& state,
                                         const std::vector<state::TovraServer>& servers,
                                         const state::TovraSettings& settings,
                                         std::optional<std::chrono::steady_clock::time_point> not_before);

// Starts the background measurement on the pool when it is due: outside safe
// UI QA mode and before shutdown, with fastest selection on or the ping
// method exactly http_get, no connection running or being made, at least one
// server that is not an AmneziaWG server, a cache that is not fresh, and no
// background measurement already running.
void maybe_start_fastest_measurement(state::AppHandle& app, state::TovraAppState& state);

// The background measurement itself: measures, lets go of fastest_running
// (however the measurement ends) and, unless the program is quitting, pushes
// a snapshot.
void fastest_measurement_task(state::AppHandle& app, state::TovraAppState& state, const state::ServerList& servers,
                              state::TovraSettings settings);

// Empties the cache when the key of the current servers and settings differs
// from its own, then starts the background measurement when it is due.
void refresh_fastest_cache_key(state::AppHandle& app, state::TovraAppState& state);

}  // namespace tovra::runtime
