#include "desktop/state/connection_runtime.h"

#include <utility>

namespace tovra::state {

RuntimeParts IdleConnectionRuntime::core_status(TovraAppState&) { return {}; }

void IdleConnectionRuntime::teardown_runtime(TovraAppState&, RuntimeParts) {}

std::filesystem::path IdleConnectionRuntime::locate_sing_box(TovraAppState& state) {
  // No core ships with this runtime, so the path it names never exists.
  return state.paths.core_dir / "sing-box";
}

Status IdleConnectionRuntime::start_connection_runtime(TovraAppState&, const TovraServer&, const TovraSettings&) {
  return fail("the connection runtime is not available in this build");
}

void IdleConnectionRuntime::refresh_fastest_cache_key(TovraAppState& state) {
  // Nothing can measure here, so no cache entry can still be current.
  state.fastest_cache.with([](FastestCache& cache) { cache = FastestCache{}; });
}

void take_runtime_for_teardown(AppHandle& app, TovraAppState& state, bool cleanup_stale_cores) {
  RuntimeParts parts = state.data.with([](AppStateData& d) {
    RuntimeParts p;
    p.core_process = std::exchange(d.core_process, std::nullopt);
    p.sidecar_process = std::exchange(d.sidecar_process, std::nullopt);
    p.awg_runtime = std::exchange(d.awg_runtime, std::nullopt);
    p.proxy_lease = std::exchange(d.proxy_lease, std::nullopt);
    // A new generation tells flows that saw the old runtime that it is gone.
    if (p.core_process || p.sidecar_process || p.awg_runtime) ++d.connection_generation;
    d.active_server_id.reset();
    d.running_connection_settings.reset();
    d.connected_at_ms.reset();
    return p;
  });
  parts.cleanup_stale_cores = cleanup_stale_cores;
  app.runtime.teardown_runtime(state, std::move(parts));
}

}  // namespace tovra::state
