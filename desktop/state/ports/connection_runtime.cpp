#include "desktop/state/ports/connection_runtime.h"

#include <utility>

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

}  // namespace tovra::state
