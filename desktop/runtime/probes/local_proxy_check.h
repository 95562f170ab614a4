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
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/sync/stop_signal.h"
#include "desktop/runtime/cores/core_readiness.h"
#include "desktop/state/records/settings.h"

namespace tovra::runtime {

// The public addresses every check list ends with: the connectivity-check
// endpoint, then the IP-echo endpoint.
std::vector<std::string> default_public_check_targets();

// Where the checks go and what they trust. The program uses the public
// targets and the system's roots; tests point both at local fixtures.
struct CheckEndpoints {
  std::vector<std::string> public_targets = default_public_check_targets();
  // PEM roots trusted besides the system's (test fixtures only).
  std::optional<std::string> extra_ca_pem;
};

// A check address as the lists hold it: the text trimmed and parsed as a
// URL, then written normalised (scheme and host in lower case, an empty
// path as "/"); none when it is empty, no URL, or neither http nor https.
std::optional<std::string> accept_ping_target(std::string_view text);

// The settings' health_check_url and ping_test_url when accepted and https,
// then the public targets; without duplicates, in that order.
std::vector<std::string> https_check_targets(const state::TovraSettings& settings, const CheckEndpoints& endpoints);
// The settings' ping_test_url when accepted, then the public targets;
// without duplicates.
std::vector<std::string> ping_target_urls(const state::TovraSettings& settings, const CheckEndpoints& endpoints);

// A GET to each target in turn through socks5h://127.0.0.1:port (with the
// credentials when given), each try getting an equal share of the time
// left (its connection at most 4.5 s of it), 3 redirects at most, and from
// an https target only to https. Only a 2xx answer passes: the first gives
// the latency in ms. Otherwise each target's failure, in target order,
// joined with "; ": "{target}: HTTP status 404 Not Found", "{target}: proxy
// request failed: {reason}", "unsupported ping URL scheme: {scheme}", ...;
// targets the time did not reach add nothing. A raised `stop` ends it at
// once ("application shutdown is already in progress").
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
