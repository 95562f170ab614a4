#pragma once
// Writing probe results back. Probes run for seconds without the data lock,
// so a result is kept only while the probe settings are the ones it ran with
// and the server is still the one that was probed.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/sync/fifo_mutex.h"
#include "desktop/servers/server_identity.h"
#include "desktop/state/records/settings.h"
#include "desktop/state/store/app_state.h"

namespace tovra::runtime {

// A latency at or above this means the server did not answer.
inline constexpr std::uint64_t kNoAnswerLatencyMs = 9999;

struct ProbeResult {
  std::string server_id;
  std::uint64_t latency_ms = 0;
};

// The servers with the results written into those that are still the probed
// ones (`fingerprints`: their identities when the probe started); nullopt
// when none is.
std::optional<std::vector<state::TovraServer>> servers_with_results(const std::vector<state::TovraServer>& servers,
                                                                    const servers::FingerprintMap& fingerprints,
                                                                    const std::vector<ProbeResult>& results);

// Takes the data lock only to take the list and to install the new one: the
// new list is built between, and built again from the list installed
// meanwhile if another writer was first. True when at least one server
// changed; the caller persists and reports the list.
bool apply_probe_results(sync::Guarded<state::AppStateData>& data, const state::TovraSettings& probe_settings,
                         const servers::FingerprintMap& fingerprints, const std::vector<ProbeResult>& results);

}  // namespace tovra::runtime
