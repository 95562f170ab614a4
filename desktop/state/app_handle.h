#pragma once
// The application handle the commands and flows receive beside the state:
// the services of the program around the records.

#include "common/sync/task_pool.h"
#include "desktop/state/connection_runtime.h"
#include "desktop/state/launch_at_login.h"
#include "desktop/state/snapshot_sink.h"

namespace tovra::state {

struct AppHandle {
  ConnectionRuntime& runtime;
  LaunchAtLogin& launch_at_login;
  // Callable from any thread; never blocks.
  SnapshotSink& events;
  // Where asynchronous command bodies and background tasks run.
  sync::TaskPool& pool;
};

}  // namespace tovra::state
