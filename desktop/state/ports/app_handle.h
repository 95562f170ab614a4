#pragma once
// The application handle the commands and flows receive beside the state:
// the services of the program around the records.

#include "common/sync/task_pool.h"
#include "desktop/state/ports/connection_runtime.h"
#include "desktop/state/ports/launch_at_login.h"
#include "desktop/state/ports/snapshot_sink.h"

namespace tovra::state {

// The services record of the program (desktop/shell/app_services.h): the
// host that wires the program defines what it holds.
struct AppServices;

struct AppHandle {
  ConnectionRuntime& runtime;
  LaunchAtLogin& launch_at_login;
  // Callable from any thread; never blocks.
  SnapshotSink& events;
  // Where asynchronous command bodies and background tasks run.
  sync::TaskPool& pool;
  // What commands need besides the above; null until the host has made it.
  AppServices* services = nullptr;
};

}  // namespace tovra::state
