#include "desktop/runtime/probes/start_probes.h"

#include <utility>

#include "desktop/runtime/messages.h"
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

Result<std::uint64_t> SystemStartProbes::candidate_alone(const state::TovraServer& server,
                                                         const state::TovraSettings& settings,
                                                         std::chrono::milliseconds limit, const ProbeCores& cores) {
  ProbeCores with_endpoints = cores;
  with_endpoints.endpoints = endpoints_;
  return probe_server(server, settings, limit, with_endpoints);
}

Result<std::uint64_t> SystemStartProbes::through_local_proxy(const state::TovraSettings& settings, std::uint16_t port,
                                                             std::chrono::milliseconds limit) {
  return tunnel_http_get_probe(settings, port, limit, endpoints_, shutdown_);
}

Status SystemStartProbes::tunnel_health(std::string_view alias, const state::TovraSettings& settings,
                                        std::optional<net::IpAddress> bind) {
  if (!health_) return fail(std::string(msg::kNoTunnelHealthCheck));
  return (*health_)(alias, settings, bind);
}

bool SystemStartProbes::elevated() { return platform::is_elevated(); }

}  // namespace tovra::runtime
