#pragma once
// What the records and commands need of the connection runtime: the
// services it offers (an abstract class the runtime implements; tests use a
// recording fake) and the two flows built on them here, the teardown of a
// runtime and the rollback of a failed connect or commit.

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"
#include "desktop/state/app_state.h"

namespace tovra::state {

struct AppSnapshot;

// The runtime parts that a teardown takes out of the data record.
struct RuntimeParts {
  std::optional<ChildProcessRecord> core_process;
  std::optional<ChildProcessRecord> sidecar_process;
  std::optional<AwgRuntimeRecord> awg_runtime;
  std::optional<WindowsProxyState> proxy_lease;
  bool cleanup_stale_cores = false;

  bool empty() const { return !core_process && !sidecar_process && !awg_runtime && !proxy_lease; }
};

class ConnectionRuntime {
 public:
  virtual ~ConnectionRuntime() = default;

  // Decides whether the running cores or the AmneziaWG service still live;
  // when one has stopped, takes the runtime parts out of the data record,
  // records the reason as last_error and hands the parts back. Takes the
  // data lock itself; callers must not hold it.
  virtual RuntimeParts core_status(TovraAppState& state) = 0;
  // Takes down what core_status or take_runtime_for_teardown handed over.
  virtual void teardown_runtime(TovraAppState& state, RuntimeParts parts) = 0;
  // The sing-box program a connection would use; a path that does not exist
  // when none is found or none passes the integrity check.
  virtual std::filesystem::path locate_sing_box(TovraAppState& state) = 0;
  // Starts (or replaces) the runtime for one server with the given settings.
  virtual Status start_connection_runtime(TovraAppState& state, const TovraServer& server,
                                          const TovraSettings& settings) = 0;
  // Drops the fastest-measurement cache when its key no longer matches.
  virtual void refresh_fastest_cache_key(TovraAppState& state) = 0;
};

// The runtime as it is before any core can be started: nothing runs, so
// there is nothing to watch or take down, and no start is possible.
class IdleConnectionRuntime : public ConnectionRuntime {
 public:
  RuntimeParts core_status(TovraAppState& state) override;
  void teardown_runtime(TovraAppState& state, RuntimeParts parts) override;
  std::filesystem::path locate_sing_box(TovraAppState& state) override;
  Status start_connection_runtime(TovraAppState& state, const TovraServer& server,
                                  const TovraSettings& settings) override;
  void refresh_fastest_cache_key(TovraAppState& state) override;
};

// Registers or removes the program's start at login.
class LaunchAtLogin {
 public:
  virtual ~LaunchAtLogin() = default;
  virtual Status apply_launch_at_login(bool enabled) = 0;
};

// Where pushed "snapshot" events go (the window, or the harness's output).
class SnapshotSink {
 public:
  virtual ~SnapshotSink() = default;
  virtual void emit_snapshot(const AppSnapshot& snapshot) = 0;
};

// The application handle the commands receive beside the state.
struct AppHandle {
  ConnectionRuntime& runtime;
  LaunchAtLogin& launch_at_login;
  SnapshotSink& events;
};

// Under the data lock takes the runtime parts out of the data record, raises
// connection_generation when a process or the service was present and clears
// active_server_id, running_connection_settings and connected_at_ms; then
// tears them down. Afterwards no runtime is up.
void take_runtime_for_teardown(AppHandle& app, TovraAppState& state, bool cleanup_stale_cores);

}  // namespace tovra::state
