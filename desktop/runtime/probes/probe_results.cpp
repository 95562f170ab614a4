#include "desktop/runtime/probes/probe_results.h"

#include <algorithm>
#include <unordered_map>

#include "desktop/state/records/probe_rules.h"

namespace tovra::runtime {

std::optional<std::vector<state::TovraServer>> servers_with_results(const std::vector<state::TovraServer>& servers,
                                                                    const servers::FingerprintMap& fingerprints,
                                                                    const std::vector<ProbeResult>& results) {
  std::unordered_map<std::string, std::uint64_t> latency;
  for (const ProbeResult& r : results) latency[r.server_id] = r.latency_ms;  // the later one counts

  std::vector<state::TovraServer> list;
  list.reserve(servers.size());
  bool changed = false;
  for (const state::TovraServer& current : servers) {
    state::TovraServer& s = list.emplace_back(current);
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
  }
  if (!changed) return std::nullopt;
  return list;
}

bool apply_probe_results(sync::Guarded<state::AppStateData>& data, const state::TovraSettings& probe_settings,
                         const servers::FingerprintMap& fingerprints, const std::vector<ProbeResult>& results) {
  for (;;) {
    // Taking the list copies a pointer; the copy of its servers is made
    // without the lock.
    const std::optional<state::ServerList> taken = data.with([&](const state::AppStateData& d) {
      return state::same_probe_settings(d.settings, probe_settings) ? std::optional(d.servers) : std::nullopt;
    });
    if (!taken) return false;
    std::optional<std::vector<state::TovraServer>> built = servers_with_results(*taken, fingerprints, results);
    if (!built) return false;
    const state::ServerList next(std::move(*built));
    const bool installed = data.with([&](state::AppStateData& d) {
      // A list written meanwhile would be lost: the results go into that one.
      if (!d.servers.shares(*taken) || !state::same_probe_settings(d.settings, probe_settings)) return false;
      d.servers = next;
      return true;
    });
    if (installed) return true;
  }
}

}  // namespace tovra::runtime
