#pragma once
// The tools' questions about the connection that change nothing of it: the
// health of the running connection (its core alive, the selected
// configuration accepted by its core, traffic really leaving through it)
// and the public address that an IP-echo endpoint sees.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "common/result.h"
#include "desktop/runtime/config_check.h"
#include "desktop/runtime/probes/tunnel_probe.h"
#include "desktop/state/ports/app_handle.h"
#include "desktop/state/store/app_state.h"
#include "platform/network_interfaces.h"

namespace tovra::runtime {

struct ConnectionHealthReport {
  bool ok = false;
  bool core_alive = false;
  bool config_ok = false;
  std::string public_ip;  // always empty
  std::optional<std::uint64_t> latency_ms;
  std::string message;
  bool operator==(const ConnectionHealthReport&) const = default;
};
json::Value to_json(const ConnectionHealthReport& report);

// The health check's probe targets (the tunnel probe's) and the
// configuration check's context, whose interfaces tell an AmneziaWG split
// tunnel's readiness (none: it cannot be told).
struct HealthCheckInputs {
  ConfigCheckContext config;
  ProbeTargets targets;
};

// The connection_health command. A dead core is taken down first. With
// the health check switched off it says so and is ok only while the core
// runs. Otherwise the selected configuration is checked (its error is the
// command's), then the connectivity probe runs over the running connection:
// through the local proxy in proxy mode (port at least 1024), over the
// tunnel interface otherwise; an AmneziaWG split tunnel is asked for its
// readiness instead; a failed probe is a report with ok false.
Result<ConnectionHealthReport> connection_health(state::AppHandle& app, state::TovraAppState& state,
                                                 const HealthCheckInputs& inputs);

// The IP-echo endpoints that check_ip asks, in order, and the roots they
// are trusted by besides the system's (tests only).
struct IpEchoTargets {
  std::vector<std::string> urls = default_urls();
  std::optional<std::string> extra_ca_pem;
  static std::vector<std::string> default_urls();
};

// The check_ip command: each endpoint in turn with 8 s each, through the
// local proxy in proxy mode and directly otherwise; the body of the first
// 2xx answer as it came (invalid UTF-8 replaced). When all fail, their
// failures ("{url}: {error}" or "{url} returned {status}") joined by "; ".
Result<std::string> check_ip(state::TovraAppState& state, const IpEchoTargets& targets);

}  // namespace tovra::runtime
