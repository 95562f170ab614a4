#pragma once
// The concurrent probe runner of the fastest measurement and the ping
// commands: a window of probes in flight, each on a worker of the
// application's pool and each raced against an outer deadline; the next
// server starts as soon as one finishes. A probe past its deadline is
// abandoned (it still owns and ends its own core); its late answer is
// dropped.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "desktop/runtime/probes/probe_results.h"
#include "desktop/state/ports/app_handle.h"
#include "desktop/state/records/server.h"
#include "desktop/state/records/settings.h"
#include "desktop/state/store/app_state.h"

namespace tovra::runtime {

inline constexpr std::string_view kPingTimeout = "ping timeout";

// The time limit each probe is given: ping_timeout_ms clamped to 1000..15000.
std::chrono::milliseconds probe_timeout(const state::TovraSettings& settings);
// The outer wait for one probe: the time-out, and 10 s more for the HTTP
// methods (whose core start is bounded apart from the time-out).
std::chrono::milliseconds probe_deadline(const state::TovraSettings& settings);
// Probes in flight at once for `servers` servers: 12, or 16 from 40 servers
// on, for the light methods; 6, 8 from 20 and 10 from 60 for the others.
std::size_t probe_window(std::string_view ping_method, std::size_t servers);

// One finished probe: the latency in ms (0 and above 9999 as they came), or
// why there is none ("ping timeout" when the deadline passed first).
// `measured` is false for a probe that could not be made here
// (ServerProber::can_probe): it says nothing about the server.
struct ProbeOutcome {
  std::size_t index = 0;  // into the servers given
  Result<std::uint64_t> latency;
  bool measured = true;
};

// Probes `servers` with `prober`, at most `window` at a time, in list order,
// each given `timeout` and abandoned `deadline` after its start. Returns the
// outcomes in the order they finished, one per server; once shutdown begins
// no further probe starts and those in flight are abandoned, so fewer come
// back.
std::vector<ProbeOutcome> run_probes(state::AppHandle& app, state::TovraAppState& state,
                                     std::shared_ptr<const state::ServerProber> prober,
                                     const std::vector<state::TovraServer>& servers,
                                     const state::TovraSettings& settings, std::chrono::milliseconds timeout,
                                     std::chrono::milliseconds deadline, std::size_t window);

// The sweep of the fastest measurement and of pinging every server: the
// window and the deadline (the time-out, and 10 s more for HTTP methods) by
// the settings' ping method, the cores located once, and one (server id,
// latency) per server measured, in the order the probes finished; every
// failure is 9999, a measured 0 is 1. A server whose probe could not be
// made here gets no entry.
std::vector<ProbeResult> ping_servers_concurrently(state::AppHandle& app, state::TovraAppState& state,
                                                   const std::vector<state::TovraServer>& servers,
                                                   const state::TovraSettings& settings);

}  // namespace tovra::runtime
