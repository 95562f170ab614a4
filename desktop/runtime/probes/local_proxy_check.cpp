#include "desktop/runtime/probes/local_proxy_check.h"

#include <algorithm>
#include <string_view>

#include "common/net/http_status.h"
#include "common/text/text.h"
#include "common/url/url.h"
#include "desktop/runtime/messages.h"
#include "desktop/runtime/probes/probe_http_client.h"
#include "desktop/runtime/probes/tunnel_probe.h"
#include "desktop/state/store/operation_guard.h"

namespace tovra::runtime {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The connection of one request gets at most this much of its share.
constexpr milliseconds kConnectLimit{4500};

void add_unique(std::vector<std::string>& list, std::string url) {
  if (std::find(list.begin(), list.end(), url) == list.end()) list.push_back(std::move(url));
}

void add_public_targets(std::vector<std::string>& list, const CheckEndpoints& endpoints) {
  for (const std::string& url : endpoints.public_targets) add_unique(list, accept_ping_target(url).value_or(url));
}

// One GET through the local proxy: the latency in ms of a 2xx answer, or
// the target's failure text.
Result<std::uint64_t> one_get(const std::string& target, std::uint16_t port,
                              const std::optional<SocksCredentials>& credentials, milliseconds limit,
                              const CheckEndpoints& endpoints, const sync::StopSignal* stop) {
  const Result<url::Url> parsed = url::parse(target);
  if (!parsed) return fail(parsed.error().message);
  if (parsed->scheme != "http" && parsed->scheme != "https") return fail(msg::unsupported_ping_scheme(parsed->scheme));
  if (!parsed->host || parsed->host->empty()) return fail(msg::ping_url_without_host(target));
  const milliseconds bounded = std::max(limit, milliseconds(1));
  auto client = open_probe_http_client({std::nullopt, port, credentials, bounded, std::min(bounded, kConnectLimit),
                                        {{"User-Agent", msg::ping_user_agent()}}, endpoints.extra_ca_pem});
  if (!client) {
    if (client.error().proxy) return fail(msg::ping_invalid_proxy(target, client.error().cause));
    return fail(msg::ping_client_setup_failed(target, client.error().cause));
  }
  ProbeRequests requests;
  requests.add_get(std::move(*client), target);
  std::optional<Result<ProbeAnswer>> answer;
  const auto started = Clock::now();
  requests.run(
      [&answer](std::size_t, Result<ProbeAnswer> outcome) {
        answer = std::move(outcome);
        return true;
      },
      started + bounded, stop);
  if (stop != nullptr && stop->stop_requested()) return fail(std::string(state::kShutdownInProgress));
  if (!answer) return fail(msg::ping_request_failed(target, msg::kRequestTimedOut));
  if (!*answer) return fail(msg::ping_request_failed(target, answer->error().message));
  if (!net::is_success_status((*answer)->status)) {
    return fail(msg::ping_http_status(target, net::http_status_text((*answer)->status)));
  }
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - started).count();
  return static_cast<std::uint64_t>(std::max<milliseconds::rep>(1, took));
}

}  // namespace

std::vector<std::string> default_public_check_targets() {
  return {std::string(kConnectivityCheckTarget), std::string(kDefaultIpEchoTarget)};
}

std::optional<std::string> accept_ping_target(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return std::nullopt;
  const Result<url::Url> parsed = url::parse(trimmed);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return std::nullopt;
  return parsed->href();
}

std::vector<std::string> https_check_targets(const state::TovraSettings& settings, const CheckEndpoints& endpoints) {
  std::vector<std::string> list;
  for (const std::string* setting : {&settings.health_check_url, &settings.ping_test_url}) {
    std::optional<std::string> url = accept_ping_target(*setting);
    if (url && url->starts_with("https://")) add_unique(list, std::move(*url));
  }
  add_public_targets(list, endpoints);
  return list;
}

std::vector<std::string> ping_target_urls(const state::TovraSettings& settings, const CheckEndpoints& endpoints) {
  std::vector<std::string> list;
  if (std::optional<std::string> url = accept_ping_target(settings.ping_test_url)) list.push_back(std::move(*url));
  add_public_targets(list, endpoints);
  return list;
}

Result<std::uint64_t> http_ping_request(std::uint16_t port, const std::optional<SocksCredentials>& credentials,
                                        milliseconds limit, const std::vector<std::string>& targets,
                                        const CheckEndpoints& endpoints, const sync::StopSignal* stop) {
  if (targets.empty()) return fail(std::string(msg::kNoPingTarget));
  const auto deadline = Clock::now() + limit;
  Error failures;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    const milliseconds share(left.count() / static_cast<milliseconds::rep>(targets.size() - i));
    Result<std::uint64_t> got =
        one_get(targets[i], port, credentials, std::max(share, milliseconds(1)), endpoints, stop);
    if (got) return got;
    if (stop != nullptr && stop->stop_requested()) return got;
    failures.append(got.error().message);
  }
  if (failures.message.empty()) return fail(std::string(msg::kNoTimeForPing));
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
