#include "desktop/state/connection_runtime.h"

#include <utility>

#include "desktop/state/app_handle.h"
#include "desktop/state/runtime_records.h"

namespace tovra::state {

void take_runtime_for_teardown(AppHandle& app, TovraAppState& state, bool cleanup_stale_cores) {
  RuntimeParts parts = state.data.with([](AppStateData& d) { return take_runtime_parts(d); });
  parts.cleanup_stale_cores = cleanup_stale_cores;
  app.runtime.teardown_runtime(state, std::move(parts));
}

}  // namespace tovra::state
