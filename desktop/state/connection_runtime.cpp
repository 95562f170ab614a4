#include "desktop/state/connection_runtime.h"

#include <utility>

#include "desktop/state/app_handle.h"
#include "desktop/state/runtime_records.h"

namespace tovra::state {

std::string_view start_step_name(StartStep step) {
  switch (step) {
    case StartStep::CheckSettings: return "check settings";
    case StartStep::VerifyCores: return "verify cores";
    case StartStep::StageAndCheck: return "stage and check";
    case StartStep::SwitchCheck: return "switch check";
    case StartStep::ReplaceRuntime: return "replace the runtime";
    case StartStep::ProveAndLease: return "prove and lease";
    case StartStep::Commit: return "commit";
  }
  return "unknown step";
}

Status start_status(StartResult result) {
  if (result) return ok();
  return fail(std::move(result).error().error);
}

void take_runtime_for_teardown(AppHandle& app, TovraAppState& state, bool cleanup_stale_cores) {
  RuntimeParts parts = state.data.with([](AppStateData& d) { return take_runtime_parts(d); });
  parts.cleanup_stale_cores = cleanup_stale_cores;
  app.runtime.teardown_runtime(state, std::move(parts));
}

}  // namespace tovra::state
