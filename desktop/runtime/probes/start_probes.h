#pragma once
// What a connection start asks of the outside world beside the cores: the
// HTTP checks of a candidate before a switch, the HTTPS check through the
// new local proxy, the tunnel's health check and whether the process may
// create a TUN interface. The program uses the system's; tests give a fake
// (tests/support) or the system's on local targets.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "common/sync/stop_signal.h"
#include "desktop/runtime/probes/local_proxy_check.h"
#include "desktop/runtime/probes/server_probe.h"
#include "desktop/runtime/probes/tunnel_probe.h"
#include "desktop/state/records/server.h"
#include "desktop/state/records/settings.h"

namespace tovra::runtime {

class StartProbes {
 public:
  virtual ~StartProbes() = default;
  // The HTTP check through a candidate's sidecar listener (latency in ms).
  virtual Result<std::uint64_t> candidate_through_sidecar(const state::TovraSettings& settings, std::uint16_t port,
                                                          const SocksCredentials& hop,
                                                          std::chrono::milliseconds limit) = 0;
  // The HTTP check of a candidate carried by sing-box alone, through a
  // throw-away core of its own run from `cores`, while the running
  // connection stays as it is.
  virtual Result<std::uint64_t> candidate_alone(const state::TovraServer& server, const state::TovraSettings& settings,
                                                std::chrono::milliseconds limit, const ProbeCores& cores) = 0;
  // The full HTTPS request through the new connection's local proxy.
  virtual Result<std::uint64_t> through_local_proxy(const state::TovraSettings& settings, std::uint16_t port,
                                                    std::chrono::milliseconds limit) = 0;
  // Whether a tunnel health check is available; a TUN start with health
  // checks on is refused without one.
  virtual bool has_health_check() const = 0;
  // `bind`: the address the probes go out from (an AmneziaWG full tunnel's
  // own address); none: the probes' own choice.
  virtual Status tunnel_health(std::string_view alias, const state::TovraSettings& settings,
                               std::optional<net::IpAddress> bind) = 0;
  // Whether the process may create a TUN interface.
  virtual bool elevated() = 0;
};

// The real probes: the checks go to `endpoints`, the health check to
// `health_targets` with its waits ended by `shutdown` (none: no health check).
class SystemStartProbes final : public StartProbes {
 public:
  SystemStartProbes(CheckEndpoints endpoints, sync::StopSignal* shutdown,
                    ProbeTargets health_targets = ProbeTargets::built_in());
  Result<std::uint64_t> candidate_through_sidecar(const state::TovraSettings& settings, std::uint16_t port,
                                                  const SocksCredentials& hop,
                                                  std::chrono::milliseconds limit) override;
  // Through probe_server, with this object's check endpoints.
  Result<std::uint64_t> candidate_alone(const state::TovraServer& server, const state::TovraSettings& settings,
                                        std::chrono::milliseconds limit, const ProbeCores& cores) override;
  Result<std::uint64_t> through_local_proxy(const state::TovraSettings& settings, std::uint16_t port,
                                            std::chrono::milliseconds limit) override;
  bool has_health_check() const override { return health_.has_value(); }
  Status tunnel_health(std::string_view alias, const state::TovraSettings& settings,
                       std::optional<net::IpAddress> bind) override;
  bool elevated() override;

 private:
  CheckEndpoints endpoints_;
  sync::StopSignal* shutdown_;
  std::optional<TunnelHealthCheck> health_;
};

}  // namespace tovra::runtime
