#pragma once
// Writing probe results back. Probes run for seconds without the data lock,
// so a result is kept only while the probe settings are the ones it ran with
// and the server is still the one that was probed.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "desktop/servers/server_identity.h"
#include "desktop/state/app_state.h"
#include "desktop/state/settings.h"

namespace tovra::runtime {

// A latency at or above this means the server did not answer.
inline constexpr std::uint64_t kNoAnswerLatencyMs = 9999;

struct ProbeResult {
  std::string server_id;
  std::uint64_t latency_ms = 0;
};

// Call with the data lock held. `fingerprints` are the servers' identities
// taken when the probe started. True when at least one server changed; the
// caller persists and reports the list.
bool apply_probe_results(state::AppStateData& data, const state::TovraSettings& probe_settings,
                         const servers::FingerprintMap& fingerprints, const std::vector<ProbeResult>& results);

}  // namespace tovra::runtime
