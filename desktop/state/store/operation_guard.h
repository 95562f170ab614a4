#pragma once
// The start of every state-changing command body and task: take the
// operation lock (first come, first served), then pass the shutdown guard.

#include <atomic>
#include <string_view>

#include "common/result.h"
#include "common/sync/fifo_mutex.h"
#include "desktop/state/records/messages.h"
#include "desktop/state/store/app_state.h"

namespace tovra::state {

using msg::kShutdownInProgress;

// Fails with kShutdownInProgress once shutdown has begun. Reads the flag
// without a lock.
Status command_guard(const std::atomic<bool>& shutdown_started);

// Waits while the start-up work holds `state.startup_work` closed, takes
// `state.operation_lock`, waiting behind earlier holders, then runs
// command_guard. The returned guard holds the lock: keep it for the whole
// body. On a refusal the lock is already released again.
Result<sync::FifoGuard> begin_operation(TovraAppState& state);

}  // namespace tovra::state
