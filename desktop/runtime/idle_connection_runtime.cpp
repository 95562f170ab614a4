#include "desktop/runtime/idle_connection_runtime.h"

#include <string>

#include "desktop/runtime/messages.h"

namespace tovra::runtime {

state::RuntimeParts IdleConnectionRuntime::core_status(state::TovraAppState&) { return {}; }

void IdleConnectionRuntime::teardown_runtime(state::TovraAppState&, state::RuntimeParts) {}

std::filesystem::path IdleConnectionRuntime::locate_sing_box(state::AppHandle&, state::TovraAppState& state) {
  // No core ships with this runtime, so the path it names never exists.
  return state.paths.core_dir / "sing-box";
}

Status IdleConnectionRuntime::start_connection_runtime(state::AppHandle&, state::TovraAppState&,
                                                       const state::TovraServer&, const state::TovraSettings&) {
  return fail(std::string(msg::kRuntimeUnavailable));
}

void IdleConnectionRuntime::refresh_fastest_cache_key(state::AppHandle&, state::TovraAppState& state) {
  // Nothing can measure here, so no cache entry can still be current.
  state.fastest_cache.with([](state::FastestCache& cache) { cache = state::FastestCache{}; });
}

}  // namespace tovra::runtime
