#include "desktop/subscriptions/panel_request.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/net/http_status.h"
#include "desktop/subscriptions/address_pinning.h"
#include "desktop/subscriptions/https_attempt.h"
#include "desktop/subscriptions/messages.h"
#include "desktop/subscriptions/subscription_download.h"
#include "desktop/subscriptions/subscription_url.h"

namespace tovra::subscriptions {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

Error panel_text(const Error& e) { return Error(msg::with_subject(e.message, msg::kPanelSubject)); }

milliseconds remaining(Clock::time_point deadline) {
  return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
}

}  // namespace

Result<PanelRequest> panel_request(std::string_view path, milliseconds time_limit, const DownloadEnvironment& env) {
  const std::string_view base = env.panel_base ? std::string_view(*env.panel_base) : kPanelBaseAddress;
  auto checked_base = validate_subscription_url(base);
  if (!checked_base) return fail(panel_text(checked_base.error()));
  auto joined = url::parse(path, *checked_base);
  if (!joined) return fail(panel_text(Error(std::string(msg::kUrlInvalid))));
  auto checked = validate_subscription_url(std::move(*joined));
  if (!checked) return fail(panel_text(checked.error()));
  PanelRequest request;
  request.url = std::move(*checked);
  request.time_limit = time_limit;
  return request;
}

Result<PanelResponse> send_panel_request(const PanelRequest& request, const DownloadEnvironment& env) {
  const auto deadline = Clock::now() + std::min(request.time_limit, env.limits.deadline);
  const auto timed_out = [] { return Error(std::string(msg::kRequestTimedOut)); };

  auto addresses = resolve_public_addresses(request.url, env, std::min(env.limits.dns_lookup, remaining(deadline)));
  if (Clock::now() >= deadline) return fail(timed_out());
  if (!addresses) return fail(panel_text(addresses.error()));
  auto client = build_pinned_https_client(request.url, std::move(*addresses), env);
  if (!client) return fail(panel_text(client.error()));

  AttemptRequest attempt;
  attempt.url = request.url.href();
  attempt.headers = {{"x-tovra-platform", "windows"}, {"x-app-version", std::string(kProgramVersion)}};
  if (request.json_body) {
    attempt.headers.emplace_back("Content-Type", "application/json");
    attempt.post_body = request.json_body;
  }
  attempt.connect_limit = std::min(env.limits.connect, request.time_limit);
  attempt.request_limit = request.time_limit;
  attempt.deadline = deadline;
  attempt.body_limit = kPanelBodyLimit;
  const bool read_body = request.read_body;
  const bool read_error_body = request.read_error_body;
  attempt.wants_body = [read_body, read_error_body](std::uint16_t status) {
    return read_body && (read_error_body || net::is_success_status(status));
  };

  AttemptOutcome outcome = perform_https_attempt(*client, attempt);
  using Kind = AttemptOutcome::Kind;
  switch (outcome.kind) {
    case Kind::TimedOut: return fail(timed_out());
    case Kind::ClientFailed: return fail(panel_text(Error(std::string(msg::kClientFailed))));
    case Kind::TooLarge: return fail(std::string(msg::kResponseTooLarge));
    case Kind::Interrupted: return fail(std::string(msg::kResponseInterrupted));
    case Kind::TransportFailure: return fail(std::move(outcome.error));
    case Kind::Response: break;
  }
  PanelResponse response;
  response.status = outcome.status;
  response.body = std::move(outcome.body);
  return response;
}

}  // namespace tovra::subscriptions
