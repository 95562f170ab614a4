/*
 * Admits an operation by waiting for start-up, taking the lock, then checking shutdown last, so
 * one that queued while quitting began is still refused.
 */
#include "desktop/state/store/operation_guard.h"

#include <string>
#include <utility>

namespace tovra::state {

Status command_guard(const std::atomic<bool>& shutdown_started) {
  if (shutdown_started.load()) return fail(std::string(kShutdownInProgress));
  return ok();
}

Result<sync::FifoGuard> begin_operation(TovraAppState& state) {
  state.startup_work.wait();
  sync::FifoGuard operation(state.operation_lock);
  TOVRA_TRY(command_guard(state.shutdown_started));
  return operation;
}

}  // namespace tovra::state
