/*
 * Answers two questions about the current connection: whether it is healthy, and which public
 * address the outside sees. connection_health first clears away a stopped core, then takes one
 * copy of the state, checks the selected configuration and probes along the route that the mode
 * calls for. check_ip asks a list of echo services in turn and returns the first good body as
 * text. Both work on copies of the settings, so the data record is not held during network waits.
 */
#include "desktop/runtime/probes/connection_checks.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "common/net/http_status.h"
#include "desktop/coreconfig/awg_quick_config.h"
#include "desktop/coreconfig/engine_table.h"
#include "desktop/coreconfig/sing_box_config.h"
#include "desktop/http/http_client.h"
#include "desktop/runtime/cores/core_failure.h"
#include "desktop/runtime/cores/core_readiness.h"
#include "desktop/runtime/messages.h"
#include "desktop/runtime/probes/awg_readiness.h"
#include "desktop/runtime/upkeep_messages.h"
#include "desktop/state/records/setting_choices.h"
#include "desktop/state/records/settings.h"
#include "desktop/state/store/operation_guard.h"

namespace tovra::runtime {

namespace {

using Clock = std::chrono::steady_clock;

// Applies to each URL on its own, so three silent targets can take 24 seconds.
constexpr std::chrono::milliseconds kIpEchoLimit{8000};
// An IP-echo answer is a few dozen bytes.
constexpr std::size_t kIpEchoBodyLimit = 64 * 1024;
constexpr std::string_view kSecondIpEchoTarget = "https://ipinfo.io/json";

// Ports below 1024 are raised to 1024, so 0 and 80 both become 1024 while 7890 stays. The probe
// and check_ip share this so that they reach the same listener.
std::uint16_t local_proxy_port(const state::TovraSettings& settings) {
  return std::max<std::uint16_t>(settings.proxy_port, 1024);
}

std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace

json::Value to_json(const ConnectionHealthReport& report) {
  json::Object o;
  o.set("ok", json::Value(report.ok));
  o.set("core_alive", json::Value(report.core_alive));
  o.set("config_ok", json::Value(report.config_ok));
  o.set("public_ip", json::Value(report.public_ip));
  // The key is written even without a latency, so a reader finds the same set of keys in each
  // report.
  o.set("latency_ms", report.latency_ms ? json::Value(*report.latency_ms) : json::Value());
  o.set("message", json::Value(report.message));
  return json::Value(std::move(o));
}

Result<ConnectionHealthReport> connection_health(state::AppHandle& app, state::TovraAppState& state,
                                                 const HealthCheckInputs& inputs) {
  const auto start = Clock::now();
  // Must come before the copy below: the parts of a core that has ended are taken down first, so
  // the copy shows the state after the teardown.
  if (state::RuntimeParts stopped = app.runtime.core_status(state); !stopped.empty()) {
    app.runtime.teardown_runtime(state, std::move(stopped));
  }
  struct Seen {
    bool enabled = false;
    bool core_alive = false;
    state::TovraSettings settings;
    std::optional<state::AwgRuntimeRecord> awg;
  };
  // One copy, so that the core's state, the settings and the tunnel record belong to the same
  // moment.
  const Seen seen = state.data.with([](const state::AppStateData& d) {
    return Seen{d.settings.health_check_enabled, d.runtime_up(), d.settings, d.awg_runtime};
  });

  ConnectionHealthReport report;
  report.core_alive = seen.core_alive;
  if (!seen.enabled) {
    // Nothing but the core was looked at: only a running one is in order.
    report.ok = seen.core_alive;
    // No configuration check ran in this branch; the field only keeps the report from naming a
    // configuration failure.
    report.config_ok = true;
    report.message = std::string(seen.core_alive ? msg::kHealthCheckDisabled : msg::kHealthCheckDisabledCoreDown);
    return report;
  }

  // A check that could not be carried out ends here with its error and no report. A configuration
  // found to be wrong goes into the report, and the probe still runs.
  TOVRA_ASSIGN(const ConfigCheckReport checked, check_selected_config(state, inputs.config));
  report.config_ok = checked.ok;

  ProbeRoute route;
  std::optional<net::IpAddress> bind;
  // A recorded AmneziaWG tunnel decides the route before the mode in the settings is looked at.
  if (seen.awg) {
    const coreconfig::WireGuardRoutes& routes = seen.awg->routes;
    if (!coreconfig::is_full_tunnel(routes)) {
      // A split tunnel carries no probe of the public targets: its
      // interface and routes are what can be checked.
      if (inputs.config.interfaces == nullptr) return fail(std::string(msg::kAwgReadinessUnavailable));
      const Result<std::string> ready =
          wait_awg_ready(routes, awg_helper_of(*seen.awg, inputs.config.cores.verified()), seen.awg->config_path, *inputs.config.interfaces);
      // The wait may pass while the core or the configuration does not, so all three must hold.
      // The latency stays unset, as no request was timed.
      report.ok = seen.core_alive && checked.ok && ready.has_value();
      report.message = ready ? *ready : ready.error().message;
      return report;
    }
    // Only this route gives the probe a source address; the proxy and TUN routes leave `bind`
    // empty.
    bind = coreconfig::full_tunnel_interface_address(routes);
    route.via = ProbeRoute::Interface{std::string(coreconfig::kAwgHelper.interface_alias)};
  } else if (state::connection_mode(seen.settings) == state::ConnectionMode::proxy) {
    route.via = ProbeRoute::LocalProxy{local_proxy_port(seen.settings)};
  } else {
    route.via = ProbeRoute::Interface{std::string(coreconfig::kTunInterfaceName)};
  }

  // An empty result means that the shutdown cut the probe short, which is told apart from a probe
  // that failed.
  const std::optional<Result<std::string>> probed =
      probe_connectivity(route, seen.settings, bind, inputs.targets, ProbeLimit{std::nullopt, &state.shutdown});
  // Counted from the start of the call, so it includes the teardown and the configuration check
  // and is not the time of a single request.
  report.latency_ms = ms_since(start);
  if (!probed) {
    report.ok = false;
    report.message = std::string(state::kShutdownInProgress);
  } else if (*probed) {
    // A probe that gets through is not enough: with the core down or the configuration wrong the
    // report is not ok, though it carries the probe's success text.
    report.ok = seen.core_alive && checked.ok;
    report.message = **probed;
  } else {
    report.ok = false;
    report.message = probed->error().message;
  }
  return report;
}

std::vector<std::string> IpEchoTargets::default_urls() {
  return {std::string(kDefaultIpEchoTarget), std::string(kDualStackIpEchoTarget), std::string(kSecondIpEchoTarget)};
}

Result<std::string> check_ip(state::TovraAppState& state, const IpEchoTargets& targets) {
  const state::TovraSettings settings = state.data.with([](const state::AppStateData& d) { return d.settings; });
  // In the other modes the request is given no proxy and takes whatever route the system has for
  // it.
  const bool through_proxy = state::connection_mode(settings) == state::ConnectionMode::proxy;
  std::string failures;
  for (const std::string& url : targets.urls) {
    http::Request request;
    request.url = url;
    request.connect_timeout = kIpEchoLimit;
    request.total_timeout = kIpEchoLimit;
    request.extra_ca_pem = targets.extra_ca_pem;
    request.stop = &state.shutdown_started;
    // The body of an error page is not wanted; its status alone goes into the failure text.
    request.wants_body = [](std::uint16_t status) { return net::is_success_status(status); };
    request.body_limit = kIpEchoBodyLimit;
    if (through_proxy) {
      http::LocalSocksProxy proxy{local_proxy_port(settings), std::nullopt, std::nullopt};
      // Without configured credentials the user name and password stay unset.
      if (const std::optional<SocksCredentials> credentials = local_socks_credentials(settings)) {
        proxy.username = credentials->username;
        proxy.password = credentials->password;
      }
      request.socks = std::move(proxy);
    }
    auto transfer = http::Transfer::open(std::move(request));
    // A request that cannot be set up ends the check instead of moving on to the next URL, as the
    // proxy and client options are the same for each of them.
    if (!transfer) {
      if (transfer.error().stage == http::SetupError::Stage::proxy) {
        return fail(msg::invalid_local_socks_proxy(transfer.error().cause));
      }
      return fail(msg::http_client_not_built(transfer.error().cause));
    }
    http::Outcome outcome = transfer->perform();
    if (outcome.head_complete && net::is_success_status(outcome.status)) {
      // The answer is in: a body that could not be read ends the check.
      if (!outcome.answered()) return fail(std::move(outcome.error));
      return lossy_utf8(outcome.body);
    }
    if (!failures.empty()) failures += "; ";
    // Once a status line is in, the status is reported, even if the transfer broke off later; the
    // transport error is used only when no head arrived.
    failures += outcome.answered() || outcome.head_complete
                    ? msg::endpoint_returned(url, net::http_status_text(outcome.status))
                    : msg::endpoint_failed(url, outcome.error);
  }
  // Each failed URL adds text, so an empty string here means that the list held no URLs.
  if (failures.empty()) return fail(std::string(msg::kNoIpEchoEndpoint));
  return fail(std::move(failures));
}

}  // namespace tovra::runtime
