#pragma once
// The upkeep of the connection, run by the interface's poll every 5 s (the
// program has no timer of its own): a core that stopped is taken down, the
// subscription is refreshed when its interval has passed (with a back-off
// after failures), a connection the user still wants is made again after
// the reconnect delay, and the traffic counters are read.

#include <cstdint>
#include <optional>

#include "common/result.h"
#include "desktop/state/ports/app_handle.h"
#include "desktop/state/ports/subscription_refresh.h"
#include "desktop/state/store/app_state.h"
#include "desktop/state/store/snapshot.h"

namespace tovra::runtime {

// True when the user wants a connection, auto_reconnect is on, no sing-box
// or AmneziaWG runtime is held, no connect is being made, a server is
// selected, and the previous automatic attempt (if any) is at least
// reconnect_delay_ms before `now_ms`.
bool reconnect_due(const state::AppStateData& data, std::uint64_t now_ms);

// The refresh interval of a subscription whose update_interval is `hours`:
// none gives 24 h, 0 gives 1 h, more than 168 h is capped there.
std::uint64_t subscription_interval_ms(const std::optional<std::uint64_t>& hours);
// No new automatic refresh this soon after an attempt, after `failures`
// failed ones in a row: 60 s, 60 s, 300 s, 900 s, then 3600 s.
std::uint64_t subscription_backoff_ms(std::uint32_t failures);
// Whether the poll refreshes the saved subscription at `now_ms`.
bool subscription_refresh_due(const state::AppStateData& data, std::uint64_t now_ms);

// The ensure_connection command. In safe UI QA mode the plain snapshot.
// Otherwise, under the operation lock and the shutdown guard: the dead
// runtime check, the subscription refresh when due (downloaded before the
// lock is taken), the automatic reconnect when due, the statistics; the
// snapshot is pushed (also right before a reconnect attempt) and answered.
// A reconnect that fails on anything but a candidate's check ends the wish
// to stay connected, so the poll does not retry it forever.
// The subscription is reached through `refresh` (the runtime does not reach
// the subscriptions itself).
Result<state::AppSnapshot> ensure_connection(state::AppHandle& app, state::TovraAppState& state,
                                             state::DueSubscriptionRefresh& refresh);

// The refresh_runtime_stats command: the statistics read (none in safe UI
// QA mode), then the snapshot, pushed and answered.
state::AppSnapshot refresh_runtime_stats(state::AppHandle& app, state::TovraAppState& state);

// After an elevated restart that resumes a connection: unless a start-up
// error is in view, the connect command for no particular server; its
// result reaches the interface through the snapshots and last_error.
void startup_auto_connect_task(state::AppHandle& app, state::TovraAppState& state);

}  // namespace tovra::runtime
