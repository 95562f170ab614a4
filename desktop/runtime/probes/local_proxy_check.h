#pragma once
// The HTTP checks of a starting connection through a SOCKS5 listener on
// 127.0.0.1: before the system proxy is changed, a full HTTPS request must
// travel through the new local proxy; before a server switch, an HTTP GET
// must travel through the candidate's sidecar. Names are resolved by the
// proxy, so nothing leaves the machine past it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/sync/stop_signal.h"
#include "desktop/runtime/cores/core_readiness.h"
#include "desktop/state/settings.h"

namespace tovra::runtime {

// The two public connectivity-check addresses every check list ends with.
std::vector<std::string> default_public_check_targets();

// Where the checks go and what they trust. The program uses the public
// targets and the system's roots; tests point both at local fixtures.
struct CheckEndpoints {
  std::vector<std::string> public_targets = default_public_check_targets();
  // PEM roots trusted besides the system's (test fixtures only).
  std::optional<std::string> extra_ca_pem;
};

// The settings' health_check_url and ping_test_url when they are https,
// then the public targets; without duplicates, in that order.
std::vector<std::string> https_check_targets(const state::TovraSettings& settings, const CheckEndpoints& endpoints);
// The settings' ping_test_url when it is http or https, then the public
// targets; without duplicates.
std::vector<std::string> ping_target_urls(const state::TovraSettings& settings, const CheckEndpoints& endpoints);

// A GET to each target in turn through socks5h://127.0.0.1:port (with the
// credentials when given), each try getting an equal share of the time
// left; any answer with a status counts. The first answer gives the latency
// in ms; otherwise the failures, joined with ", ". A raised `stop` ends it
// at once ("application shutdown is already in progress").
Result<std::uint64_t> http_ping_request(std::uint16_t port, const std::optional<SocksCredentials>& credentials,
                                        std::chrono::milliseconds limit, const std::vector<std::string>& targets,
                                        const CheckEndpoints& endpoints, const sync::StopSignal* stop = nullptr);

// The check through a new connection's mixed listener: the HTTPS targets,
// tried a second time when the first round fails and time is left (a
// freshly started sing-box closes its open connections once, when its
// network monitor first reports the default interface).
Result<std::uint64_t> tunnel_http_get_probe(const state::TovraSettings& settings, std::uint16_t port,
                                            std::chrono::milliseconds limit, const CheckEndpoints& endpoints,
                                            const sync::StopSignal* stop = nullptr);

// The check through a candidate's sidecar listener (which requires the hop's
// credentials): the ping targets, once more when the first try fails; the
// second result counts.
Result<std::uint64_t> candidate_http_get_probe(const state::TovraSettings& settings, std::uint16_t port,
                                               const SocksCredentials& hop, std::chrono::milliseconds limit,
                                               const CheckEndpoints& endpoints);

}  // namespace tovra::runtime
