/*
 * Sends HTTPS requests to several check targets and accepts the first answer that passes the
 * status, redirect and route checks. The single probe builds a client per target, queues the
 * requests, and lets a judging callback decide for each outcome whether the run is won. The health
 * check repeats such probes with waits in between until two have succeeded, the attempts or the
 * time run out, or the shutdown ends it. It takes the probe and the clock as functions;
 * TunnelHealthCheck supplies the real ones, tied to the shutdown signal.
 */
#include "desktop/runtime/probes/tunnel_probe.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "common/net/http_status.h"
#include "common/text/text.h"
#include "desktop/coreconfig/sing_box_config.h"
#include "desktop/runtime/cores/core_readiness.h"
#include "desktop/runtime/messages.h"
#include "desktop/runtime/probes/probe_http_client.h"
#include "desktop/state/store/operation_guard.h"
#include "platform/network_interfaces.h"

namespace tovra::runtime {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kRequestLimit = 5s;

// Covers the waits as well as the probes. Five attempts wait 0.9 + 4 * 1.2 = 5.7 s in total, which
// leaves 19.3 s for the requests themselves.
constexpr auto kHealthCheckDeadline = 25s;
constexpr int kHealthCheckProbes = 5;
constexpr auto kFirstProbeWait = 900ms;
constexpr auto kLaterProbeWait = 1200ms;
constexpr int kHealthCheckSuccesses = 2;

std::string status_outcome(std::uint16_t status) { return msg::http_status_outcome(net::http_status_text(status)); }

// The route check of an answer over `alias`: nothing when it passed, else
// the failure.
std::optional<std::string> route_failure(const ProbeAnswer& answer, const std::string& alias,
                                         std::unique_ptr<platform::NetworkInterfaces>& interfaces) {
  // Without both ends of the connection the route can't be judged, so the answer counts as failed
  // rather than as passed.
  if (!answer.local || !answer.remote) return std::string(msg::kSocketAddressesMissing);
  // Created for the first answer that gets this far and kept by the caller, so later answers of
  // the same probe reuse it.
  if (!interfaces) interfaces = platform::make_network_interfaces();
  switch (interfaces->connection_route(alias, answer.local->address, answer.remote->address)) {
    case platform::InterfaceRoute::inside: return std::nullopt;
    case platform::InterfaceRoute::unavailable: return msg::interface_unavailable(alias);
    case platform::InterfaceRoute::outside: break;
  }
  return msg::route_outside_interface(alias);
}

}  // namespace

ProbeTargets ProbeTargets::built_in() {
  return {std::string(kDefaultIpEchoTarget),
          {std::string(kConnectivityCheckTarget), std::string(kDualStackIpEchoTarget),
           std::string(kSecondConnectivityCheckTarget)},
          std::nullopt};
}

std::vector<std::string> check_targets(const ProbeTargets& targets, const state::TovraSettings& settings) {
  std::vector<std::string> out;
  const std::string_view configured = text::trim(settings.health_check_url);
  out.emplace_back(configured.empty() ? targets.default_target : std::string(configured));
  for (const std::string& fixed : targets.fixed) {
    // Compares the exact text. With the built-in targets, a blank setting gives four URLs; a
    // setting equal to the second connectivity target gives three, because that one is not added
    // again and the default target is left out.
    if (std::find(out.begin(), out.end(), fixed) == out.end()) out.push_back(fixed);
  }
  return out;
}

std::optional<net::IpAddress> probe_bind_address(const ProbeRoute& route, const state::TovraSettings& settings,
                                                 std::optional<net::IpAddress> bind) {
  if (bind) return bind;
  const auto* over = std::get_if<ProbeRoute::Interface>(&route.via);
  // The null test comes first because a local proxy route holds no Interface; such a route gets no
  // address here, and neither does an interface with another alias.
  if (over == nullptr || over->alias != coreconfig::kTunInterfaceName) return std::nullopt;
  const std::optional<state::IpFamily> family = state::ip_family(settings);
  if (family == state::IpFamily::ipv4_only) return net::IpAddress::v4(0);
  if (family == state::IpFamily::ipv6_only) return net::IpAddress::v6({});
  return std::nullopt;
}

std::string join_probe_failures(std::vector<std::string> failures) {
  std::sort(failures.begin(), failures.end());
  // std::unique drops equal neighbours alone, so the sort has to come first: "b", "a", "b" becomes
  // "a, b".
  failures.erase(std::unique(failures.begin(), failures.end()), failures.end());
  std::string out;
  for (const std::string& failure : failures) {
    if (!out.empty()) out += ", ";
    out += failure;
  }
  return out;
}

std::optional<Result<std::string>> probe_connectivity(const ProbeRoute& route, const state::TovraSettings& settings,
                                                      std::optional<net::IpAddress> bind, const ProbeTargets& targets,
                                                      const ProbeLimit& limit) {
  const std::vector<std::string> urls = check_targets(targets, settings);
  if (urls.empty()) return fail(std::string(msg::kNoHealthCheckTarget));
  const auto* over = std::get_if<ProbeRoute::Interface>(&route.via);
  const auto* proxy = std::get_if<ProbeRoute::LocalProxy>(&route.via);
  const std::optional<net::IpAddress> local = probe_bind_address(route, settings, bind);

  std::vector<std::string> failures;
  ProbeRequests requests;
  // The two indexes drift apart once a client can't be built: if target 0 fails there, request 0
  // belongs to target 1.
  std::vector<std::size_t> queued;  // request index -> target index
  for (std::size_t i = 0; i < urls.size(); ++i) {
    // A proxy route passes the port and credentials but no bind address; a direct route passes the
    // bind address and no proxy.
    auto client = proxy != nullptr ? build_probe_http_client(std::nullopt, proxy->port, local_socks_credentials(settings),
                                                             kRequestLimit, targets.extra_ca_pem)
                                   : build_probe_http_client(local, std::nullopt, std::nullopt, kRequestLimit,
                                                             targets.extra_ca_pem);
    // A client that can't be built costs its own target alone; the reason joins the others and the
    // remaining targets are still tried.
    if (!client) {
      failures.push_back(client.error().message);
      continue;
    }
    requests.add_get(std::move(*client), urls[i]);
    queued.push_back(i);
  }

  std::optional<std::string> passed;
  std::unique_ptr<platform::NetworkInterfaces> interfaces;
  // Returning true means this answer wins; every false return first records a reason, so the
  // joined failure can explain each rejected answer.
  const auto judge = [&](std::size_t index, Result<ProbeAnswer> outcome) {
    if (!outcome) {
      failures.push_back(outcome.error().message);
      return false;
    }
    if (!net::is_success_status(outcome->status)) {
      failures.push_back(status_outcome(outcome->status));
      return false;
    }
    // Applies to targets that were asked over HTTPS: a redirect that ends on a plain address fails
    // them even with a 2xx status. A configured plain HTTP target is not held to this.
    if (is_https_address(urls[queued[index]]) && !is_https_address(outcome->final_url)) {
      failures.push_back(std::string(msg::kInsecureRedirect));
      return false;
    }
    if (over != nullptr) {
      if (auto refused = route_failure(*outcome, over->alias, interfaces)) {
        failures.push_back(std::move(*refused));
        return false;
      }
    }
    passed = status_outcome(outcome->status);
    return true;
  };
  // Reasons gathered before the limit are dropped here, so the caller sees an absent result and
  // not a failure.
  if (requests.run(judge, limit.deadline, limit.stop) == ProbeRequests::RunEnd::limit_reached) return std::nullopt;
  if (passed) return std::move(*passed);
  return fail(join_probe_failures(std::move(failures)));
}

Result<std::string> probe_connectivity(const ProbeRoute& route, const state::TovraSettings& settings,
                                       std::optional<net::IpAddress> bind) {
  // Without a deadline or a stop signal the requests' own limits end it.
  return *probe_connectivity(route, settings, bind, ProbeTargets::built_in(), ProbeLimit{});
}

// Successes need not follow one another, since the count is never reset: pass, fail, pass succeeds
// on the third probe, after 0.9 + 1.2 + 1.2 = 3.3 s of waiting plus the probes' own time. A later
// success doesn't clear last_failure either, so one pass followed by four failures reports the
// fourth failure.
Status post_start_health_check(std::string_view alias, const state::TovraSettings& settings,
                               std::optional<net::IpAddress> bind, const HealthProbe& probe,
                               const HealthCheckClock& clock) {
  if (!state::is_tun_mode(settings) || !settings.health_check_enabled) return ok();
  const Clock::time_point deadline = clock.now() + kHealthCheckDeadline;
  int attempts = 0;
  int successes = 0;
  std::string last_failure;
  while (attempts < kHealthCheckProbes && clock.now() < deadline) {
    ++attempts;
    if (!clock.sleep(attempts == 1 ? kFirstProbeWait : kLaterProbeWait)) {
      return fail(std::string(state::kShutdownInProgress));
    }
    // The wait itself may have used up the remaining time, so the deadline is tested again before
    // a probe starts.
    if (clock.now() >= deadline) break;
    const std::optional<Result<std::string>> outcome = probe(alias, settings, bind, deadline);
    if (!outcome) {
      // An earlier failure says more than the timeout, so it is kept.
      if (last_failure.empty()) last_failure = msg::kHealthCheckTimedOut;
      break;
    }
    if (*outcome) {
      if (++successes >= kHealthCheckSuccesses) return ok();
    } else {
      last_failure = outcome->error().message;
    }
  }
  // Reached after the last attempt or the deadline. With no failure text, for instance when the
  // deadline passed after a single success, the general message is used.
  if (!text::trim(last_failure).empty()) return fail(std::move(last_failure));
  return fail(std::string(msg::kHealthCheckNotStable));
}

// Keeps a pointer to the signal, so the signal must outlive this object and its copies.
TunnelHealthCheck::TunnelHealthCheck(sync::StopSignal& shutdown, ProbeTargets targets)
    : shutdown_(&shutdown), targets_(std::move(targets)) {}

Status TunnelHealthCheck::operator()(std::string_view alias, const state::TovraSettings& settings,
                                     std::optional<net::IpAddress> bind) const {
  sync::StopSignal* const shutdown = shutdown_;
  // Captures by reference, which holds because the check runs to its end within this call.
  const HealthProbe probe = [&](std::string_view over, const state::TovraSettings& s,
                                std::optional<net::IpAddress> local,
                                Clock::time_point deadline) -> std::optional<Result<std::string>> {
    auto outcome =
        probe_connectivity(ProbeRoute{ProbeRoute::Interface{std::string(over)}}, s, local, targets_, {deadline, shutdown});
    // A probe that the shutdown ended is no overrun of the deadline; the
    // next wait ends the check with the shutdown text.
    if (!outcome && shutdown->stop_requested()) return fail(std::string(state::kShutdownInProgress));
    return outcome;
  };
  const HealthCheckClock clock{[] { return Clock::now(); },
                               [shutdown](Clock::duration wait) { return shutdown->sleep_for(wait); }};
  return post_start_health_check(alias, settings, bind, probe, clock);
}

}  // namespace tovra::runtime
