#include "desktop/runtime/probes/local_proxy_check.h"

#include <algorithm>
#include <string_view>

#include "desktop/runtime/messages.h"
#include "desktop/runtime/probes/probe_http_client.h"
#include "desktop/runtime/probes/tunnel_probe.h"
#include "desktop/state/operation_guard.h"

namespace tovra::runtime {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

bool has_scheme(std::string_view url, std::string_view scheme) {
  if (url.size() <= scheme.size() + 3) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = url[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != scheme[i]) return false;
  }
  return url.substr(scheme.size(), 3) == "://";
}

void add_unique(std::vector<std::string>& list, std::string_view url) {
  if (url.empty()) return;
  if (std::find(list.begin(), list.end(), url) == list.end()) list.emplace_back(url);
}

// One GET through the local proxy: the latency in ms, or the client's text.
Result<std::uint64_t> one_get(const std::string& url, std::uint16_t port,
                              const std::optional<SocksCredentials>& credentials, milliseconds limit,
                              const CheckEndpoints& endpoints, const sync::StopSignal* stop) {
  const milliseconds bounded = std::max(limit, milliseconds(1));
  TOVRA_ASSIGN(ProbeHttpClient client,
               build_probe_http_client(std::nullopt, port, credentials, bounded, endpoints.extra_ca_pem));
  ProbeRequests requests;
  requests.add_get(std::move(client), url);
  std::optional<Result<ProbeAnswer>> answer;
  const auto started = Clock::now();
  requests.run(
      [&answer](std::size_t, Result<ProbeAnswer> outcome) {
        answer = std::move(outcome);
        return true;
      },
      started + bounded, stop);
  if (stop != nullptr && stop->stop_requested()) return fail(std::string(state::kShutdownInProgress));
  if (!answer) return fail(std::string(msg::kRequestTimedOut));
  if (!*answer) return fail(std::move(*answer).error());
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - started).count();
  return static_cast<std::uint64_t>(std::max<milliseconds::rep>(1, took));
}

}  // namespace

std::vector<std::string> default_public_check_targets() {
  return {std::string(kConnectivityCheckTarget), std::string(kSecondConnectivityCheckTarget)};
}

std::vector<std::string> https_check_targets(const state::TovraSettings& settings, const CheckEndpoints& endpoints) {
  std::vector<std::string> list;
  if (has_scheme(settings.health_check_url, "https")) add_unique(list, settings.health_check_url);
  if (has_scheme(settings.ping_test_url, "https")) add_unique(list, settings.ping_test_url);
  for (const std::string& url : endpoints.public_targets) add_unique(list, url);
  return list;
}

std::vector<std::string> ping_target_urls(const state::TovraSettings& settings, const CheckEndpoints& endpoints) {
  std::vector<std::string> list;
  if (has_scheme(settings.ping_test_url, "https") || has_scheme(settings.ping_test_url, "http")) {
    add_unique(list, settings.ping_test_url);
  }
  for (const std::string& url : endpoints.public_targets) add_unique(list, url);
  return list;
}

Result<std::uint64_t> http_ping_request(std::uint16_t port, const std::optional<SocksCredentials>& credentials,
                                        milliseconds limit, const std::vector<std::string>& targets,
                                        const CheckEndpoints& endpoints, const sync::StopSignal* stop) {
  if (targets.empty()) return fail(std::string("no check target is configured"));
  const auto deadline = Clock::now() + limit;
  std::string failures;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    const milliseconds share(left.count() / static_cast<milliseconds::rep>(targets.size() - i));
    Result<std::uint64_t> got =
        one_get(targets[i], port, credentials, std::max(share, milliseconds(1)), endpoints, stop);
    if (got) return got;
    if (stop != nullptr && stop->stop_requested()) return got;
    if (!failures.empty()) failures += ", ";
    failures += got.error().message;
  }
  if (failures.empty()) failures = "no time was left for the check";
  return fail(std::move(failures));
}

Result<std::uint64_t> tunnel_http_get_probe(const state::TovraSettings& settings, std::uint16_t port,
                                            milliseconds limit, const CheckEndpoints& endpoints,
                                            const sync::StopSignal* stop) {
  const auto deadline = Clock::now() + limit;
  const std::vector<std::string> targets = https_check_targets(settings, endpoints);
  const std::optional<SocksCredentials> credentials = local_socks_credentials(settings);
  Result<std::uint64_t> first = http_ping_request(port, credentials, limit, targets, endpoints, stop);
  if (first || (stop != nullptr && stop->stop_requested())) return first;
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return first;
  return http_ping_request(port, credentials, left, targets, endpoints, stop);
}

Result<std::uint64_t> candidate_http_get_probe(const state::TovraSettings& settings, std::uint16_t port,
                                               const SocksCredentials& hop, milliseconds limit,
                                               const CheckEndpoints& endpoints) {
  const std::vector<std::string> targets = ping_target_urls(settings, endpoints);
  if (Result<std::uint64_t> first = http_ping_request(port, hop, limit, targets, endpoints)) return first;
  return http_ping_request(port, hop, limit, targets, endpoints);
}

}  // namespace tovra::runtime
