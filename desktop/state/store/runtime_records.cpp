/*
 * Installs a started connection in the data record and later empties it again, keeping the related
 * members in step. Teardown happens in two stages: the parts are moved out under the data lock,
 * then stopped after its release. A second take finds nothing, returns empty parts and leaves
 * connection_generation as it is.
 */
#include "desktop/state/store/runtime_records.h"

#include <utility>

#include "desktop/state/ports/app_handle.h"

namespace tovra::state {

void commit_started_runtime(AppStateData& data, StartedRuntime started) {
  data.core_process = std::move(started.core_process);
  data.sidecar_process = std::move(started.sidecar_process);
  data.sidecar_name = std::move(started.sidecar_name);
  data.control_api = std::move(started.control_api);
  data.awg_runtime = std::move(started.awg_runtime);
  data.proxy_lease = std::move(started.proxy_lease);
  // Copied here because the next line moves the string away; swapping the two would leave the
  // active id unspecified.
  data.active_server_id = started.server_id;
  data.selected_server_id = std::move(started.server_id);
  data.running_connection_settings = std::move(started.running_connection_settings);
  data.connected_at_ms = started.started_at_ms;
  // The totals are the new connection's: its core counts from zero.
  data.upload_bytes = 0;
  data.download_bytes = 0;
  data.active_connections = 0;
  data.core_stopped_at_ms.reset();
  data.last_reconnect_attempt_ms = 0;
  ++data.connection_generation;
  data.wants_connection = true;
  data.connecting = false;
  data.last_error.reset();
}

RuntimeParts take_runtime_parts(AppStateData& data) {
  RuntimeParts parts;
  // A plain move would leave the optional engaged with a moved-from record; exchange empties it,
  // so the part no longer counts as present.
  parts.core_process = std::exchange(data.core_process, std::nullopt);
  parts.sidecar_process = std::exchange(data.sidecar_process, std::nullopt);
  parts.awg_runtime = std::exchange(data.awg_runtime, std::nullopt);
  parts.proxy_lease = std::exchange(data.proxy_lease, std::nullopt);
  // A new generation tells flows that saw the old runtime that it is gone.
  if (parts.core_process || parts.sidecar_process || parts.awg_runtime) ++data.connection_generation;
  // The selected server and wants_connection are left as they were.
  data.active_server_id.reset();
  data.running_connection_settings.reset();
  data.sidecar_name.reset();
  data.control_api.reset();
  data.connected_at_ms.reset();
  return parts;
}

void take_runtime_for_teardown(AppHandle& app, TovraAppState& state, bool cleanup_stale_cores) {
  RuntimeParts parts = state.data.with([](AppStateData& d) { return take_runtime_parts(d); });
  parts.cleanup_stale_cores = cleanup_stale_cores;
  app.runtime.teardown_runtime(state, std::move(parts));
}

}  // namespace tovra::state
