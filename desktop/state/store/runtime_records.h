#pragma once
// The two transitions of the runtime members of the data record: a started
// runtime committed into it, and a runtime taken out of it for teardown
// (plain functions over the record; the caller holds the data lock), and the
// teardown flow built on the latter.

#include <cstdint>
#include <optional>
#include <string>

#include "desktop/state/ports/connection_runtime.h"
#include "desktop/state/store/app_state.h"

namespace tovra::state {

// What a successful start has running.
struct StartedRuntime {
  std::string server_id;
  // sing-box and its sidecar, or the AmneziaWG service.
  std::optional<ChildProcessRecord> core_process;
  std::optional<ChildProcessRecord> sidecar_process;
  std::optional<std::string> sidecar_name;  // "Xray" or "Hysteria"
  std::optional<AwgRuntimeRecord> awg_runtime;
  // The system proxy values saved before a proxy-mode start set the proxy.
  std::optional<WindowsProxyState> proxy_lease;
  // connection_settings_json of the settings it started with.
  std::string running_connection_settings;
  std::uint64_t started_at_ms = 0;
  // sing-box's control API as its configuration gave it.
  std::optional<ControlApiEndpoint> control_api = std::nullopt;
};

// Records `started` as the running connection: its parts, its server as
// the active and the selected one, the settings text and the start time;
// wants_connection on, connecting off, no last_error, no reconnect attempt
// pending, traffic totals back at zero; a new connection_generation.
void commit_started_runtime(AppStateData& data, StartedRuntime started);

// Takes the process, service and lease records out, raises
// connection_generation when a process or the service was present, and
// clears active_server_id, running_connection_settings, sidecar_name and
// connected_at_ms.
// Afterwards no runtime is up.
RuntimeParts take_runtime_parts(AppStateData& data);

// Under the data lock takes the runtime parts out of the data record
// (take_runtime_parts); then tears them down. Afterwards no runtime is up.
void take_runtime_for_teardown(AppHandle& app, TovraAppState& state, bool cleanup_stale_cores);

}  // namespace tovra::state
