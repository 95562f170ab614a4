#pragma once
// Whether traffic really leaves through a new tunnel: the connectivity probe
// (HTTPS requests to a few public check targets at once; the first 2xx
// answer that demonstrably came over the tunnel interface, or through the
// local proxy, wins) and the health check after a TUN start, which wants two
// such probes within 25 s so that a tunnel that answers once and then drops
// is not accepted.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/net/ip_address.h"
#include "common/result.h"
#include "common/sync/stop_signal.h"
#include "desktop/state/records/settings.h"

namespace tovra::runtime {

// How the probes leave the machine.
struct ProbeRoute {
  // Directly; each answer must have come over the interface of that alias
  // (the sing-box TUN interface, coreconfig::kTunInterfaceName, or the
  // AmneziaWG tunnel "TovraAWG").
  struct Interface {
    std::string alias;
  };
  // Through the SOCKS5 proxy on 127.0.0.1 at that port, host names resolved
  // by the proxy; no route check.
  struct LocalProxy {
    std::uint16_t port = 0;
  };
  std::variant<Interface, LocalProxy> via;
};

// The public check targets.
inline constexpr std::string_view kDefaultIpEchoTarget = "https://api.ipify.org/?format=json";
inline constexpr std::string_view kConnectivityCheckTarget = "https://www.gstatic.com/generate_204";
inline constexpr std::string_view kDualStackIpEchoTarget = "https://api64.ipify.org/?format=json";
inline constexpr std::string_view kSecondConnectivityCheckTarget = "https://cp.cloudflare.com/generate_204";

struct ProbeTargets {
  // Probed when the settings name no health-check URL.
  std::string default_target;
  // Always probed, after the settings' or the default target.
  std::vector<std::string> fixed;
  // Roots trusted besides the system's: the test fixtures' CA.
  std::optional<std::string> extra_ca_pem;

  // The public ones above, with the system's roots alone.
  static ProbeTargets built_in();
};

// health_check_url trimmed (the default target when that is empty), then
// each fixed target not yet in the list.
std::vector<std::string> check_targets(const ProbeTargets& targets, const state::TovraSettings& settings);

// The address the probe's requests are bound to: `bind` when given;
// otherwise, for the sing-box TUN interface alone, the unspecified address
// of the family that ip_family allows alone ("ipv4_only": 0.0.0.0,
// "ipv6_only": ::); otherwise none.
std::optional<net::IpAddress> probe_bind_address(const ProbeRoute& route, const state::TovraSettings& settings,
                                                 std::optional<net::IpAddress> bind);

// The failure of a probe whose every target failed: the texts in byte
// order, without repeats, joined with ", ".
std::string join_probe_failures(std::vector<std::string> failures);

// What ends a probe early: a deadline, the program's shutdown.
struct ProbeLimit {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  const sync::StopSignal* stop = nullptr;
};

// One request per target, all at once with 5 s each; the first that passes
// gives "HTTP {}" (status code and reason phrase) and drops the others.
// Failure: join_probe_failures of every target's reason. Absent when
// `limit` ended the probe first. Settings read: health_check_url, ip_family,
// and the SOCKS credentials for a local proxy that requires them.
std::optional<Result<std::string>> probe_connectivity(const ProbeRoute& route, const state::TovraSettings& settings,
                                                      std::optional<net::IpAddress> bind, const ProbeTargets& targets,
                                                      const ProbeLimit& limit);
// The same against the built-in targets, without a limit beyond the
// requests' own.
Result<std::string> probe_connectivity(const ProbeRoute& route, const state::TovraSettings& settings,
                                       std::optional<net::IpAddress> bind);

// ---- the health check after a TUN start ---------------------------------------------

// One probe of the health check over the interface `alias`, ended by
// `deadline` (absent then).
using HealthProbe = std::function<std::optional<Result<std::string>>(
    std::string_view alias, const state::TovraSettings& settings, std::optional<net::IpAddress> bind,
    std::chrono::steady_clock::time_point deadline)>;

// The health check's time: the steady clock, and a wait that answers false
// when the program's shutdown ended it.
struct HealthCheckClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<bool(std::chrono::steady_clock::duration)> sleep;
};

// Unless connection_mode is "tun" and health_check_enabled is on, passes at
// once. Otherwise up to 5 probes within 25 s, 0.9 s after the start and 1.2 s
// after each probe; passes on the second success. Fails with the last probe
// failure, "health check timed out" when a probe overran the deadline before
// any failure, "health check did not stay online long enough" when fewer
// than two probes ran and all passed, or the shutdown text when the program
// began to quit during a wait.
Status post_start_health_check(std::string_view alias, const state::TovraSettings& settings,
                               std::optional<net::IpAddress> bind, const HealthProbe& probe,
                               const HealthCheckClock& clock);

// The health check as the connection start calls it: real probes of
// `targets`, waits and probes ended by `shutdown`.
class TunnelHealthCheck {
 public:
  explicit TunnelHealthCheck(sync::StopSignal& shutdown, ProbeTargets targets = ProbeTargets::built_in());
  Status operator()(std::string_view alias, const state::TovraSettings& settings,
                    std::optional<net::IpAddress> bind) const;

 private:
  sync::StopSignal* shutdown_;
  ProbeTargets targets_;
};

}  // namespace tovra::runtime
