#include "desktop/runtime/probes/probe_results.h"

#include <algorithm>
#include <unordered_map>

#include "desktop/state/probe_rules.h"

namespace tovra::runtime {

bool apply_probe_results(state::AppStateData& data, const state::TovraSettings& probe_settings,
                         const servers::FingerprintMap& fingerprints, const std::vector<ProbeResult>& results) {
  if (!state::same_probe_settings(data.settings, probe_settings)) return false;
  std::unordered_map<std::string, std::uint64_t> latency;
  for (const ProbeResult& r : results) latency[r.server_id] = r.latency_ms;  // the later one counts

  std::vector<state::TovraServer> list;
  list.reserve(data.servers.size());
  bool changed = false;
  for (const state::TovraServer& current : data.servers) {
    state::TovraServer s = current;
    const auto measured = latency.find(s.id);
    const auto probed = fingerprints.find(s.id);
    if (measured != latency.end() && probed != fingerprints.end() &&
        servers::server_fingerprint(s) == probed->second) {
      // 0 ms would read as "not measured" in the interface.
      const std::uint64_t ping = measured->second == 0 ? 1 : std::min(measured->second, kNoAnswerLatencyMs);
      s.ping = ping;
      s.available = ping < kNoAnswerLatencyMs;
      changed = true;
    }
    list.push_back(std::move(s));
  }
  if (changed) data.servers = std::move(list);
  return changed;
}

}  // namespace tovra::runtime
