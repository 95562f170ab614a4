#pragma once
// The diagnostics export: a small document about the program's condition
// that a user can hand to support. It carries no server names or addresses,
// no subscription address and no device identifier.

#include <string>
#include <string_view>

#include "common/json/value.h"
#include "common/result.h"
#include "desktop/state/ports/app_handle.h"
#include "desktop/state/store/snapshot.h"

namespace tovra::shell {

inline constexpr std::string_view kDiagnosticsFileName = "tovra-diagnostics.json";

// The document for one snapshot, stamped with `time`.
json::Value diagnostics_document(const state::AppSnapshot& snapshot, std::string time);

// Writes tovra-diagnostics.json into the logs folder (replacing an older
// one) and returns its full path.
Result<std::string> export_diagnostics(state::AppHandle& app, state::TovraAppState& state);

}  // namespace tovra::shell
