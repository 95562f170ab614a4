#include "desktop/runtime/probes/start_probes.h"

#include <utility>

#include "platform/process_mode.h"

namespace tovra::runtime {

SystemStartProbes::SystemStartProbes(CheckEndpoints endpoints, sync::StopSignal* shutdown, ProbeTargets health_targets)
    : endpoints_(std::move(endpoints)), shutdown_(shutdown) {
  if (shutdown != nullptr) health_.emplace(*shutdown, std::move(health_targets));
}

Result<std::uint64_t> SystemStartProbes::candidate_through_sidecar(const state::TovraSettings& settings,
                                                                   std::uint16_t port, const SocksCredentials& hop,
                                                                   std::chrono::milliseconds limit) {
  return candidate_http_get_probe(settings, port, hop, limit, endpoints_);
}

std::optional<Result<std::uint64_t>> SystemStartProbes::candidate_alone(const state::TovraServer&,
                                                                        const state::TovraSettings&,
                                                                        std::chrono::milliseconds) {
  // The probe through a temporary core is not built yet.
  return std::nullopt;
}

Result<std::uint64_t> SystemStartProbes::through_local_proxy(const state::TovraSettings& settings, std::uint16_t port,
                                                             std::chrono::milliseconds limit) {
  return tunnel_http_get_probe(settings, port, limit, endpoints_, shutdown_);
}

Status SystemStartProbes::tunnel_health(std::string_view alias, const state::TovraSettings& settings) {
  if (!health_) return fail(std::string("no tunnel health check"));
  return (*health_)(alias, settings, std::nullopt);
}

bool SystemStartProbes::elevated() { return platform::is_elevated(); }

}  // namespace tovra::runtime
