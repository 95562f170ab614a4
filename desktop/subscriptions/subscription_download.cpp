/*
 * Downloads a subscription document over HTTPS and follows redirects itself, so that each hop's
 * address is validated, resolved and given its own pinned client before a request goes out. Within
 * a hop, transport failures and retryable statuses are tried again after a pause. One deadline,
 * fixed at the start, covers lookups, attempts, pauses and redirects together. The stop flag is
 * checked between steps and also handed to each attempt.
 */
#include "desktop/subscriptions/subscription_download.h"

#include <chrono>
#include <thread>

#include "common/net/http_status.h"
#include "common/text/text.h"
#include "desktop/log/app_log.h"
#include "desktop/subscriptions/address_pinning.h"
#include "desktop/subscriptions/https_attempt.h"
#include "desktop/subscriptions/messages.h"
#include "desktop/subscriptions/subscription_url.h"
#include "platform/platform.h"

namespace tovra::subscriptions {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Counts redirects followed, not hops: 5 redirects make up to 6 hops, so with 3 attempts each a
// download makes at most 18 attempts.
constexpr int kMaxRedirects = 5;
constexpr int kAttemptsPerHop = 3;

std::optional<std::string> env_value(const DownloadEnvironment& env, std::string_view name) {
  // A supplied lookup replaces the platform's entirely; when it finds nothing, the platform is not
  // asked.
  return env.get_env ? env.get_env(name) : platform::get_env(name);
}

std::string env_or(const DownloadEnvironment& env, std::string_view name, std::string_view fallback) {
  auto v = env_value(env, name);
  // A variable that is set but is not valid UTF-8 gives the fallback, as an unset one does.
  if (v && text::is_valid_utf8(*v)) return *v;
  return std::string(fallback);
}

bool is_retry_status(std::uint16_t status) { return status == 429 || (status >= 500 && status <= 599); }
// Takes in the whole 3xx range, so a 304 without a Location ends as an error, not as an answer.
bool is_redirect(std::uint16_t status) { return status >= 300 && status <= 399; }

milliseconds remaining(Clock::time_point deadline) {
  // Clamped at zero, so a passed deadline never yields a negative wait.
  return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
}

Error timed_out() { return Error(std::string(msg::kTimedOut)); }

}  // namespace

std::string device_os_name(const DownloadEnvironment& env) { return env_or(env, "OS", "Windows"); }

Status append_within_limit(std::string& buffer, std::string_view chunk, std::size_t limit) {
  // Subtracting first avoids an overflow in adding the two sizes, and a buffer already past the
  // limit has no room. With a limit of 10 and 8 bytes held, a chunk of 2 fits; one of 3 fails and
  // leaves the buffer as it was.
  const std::size_t room = limit > buffer.size() ? limit - buffer.size() : 0;
  if (room < chunk.size()) return fail(std::string(msg::kTooLarge));
  buffer.append(chunk);
  return ok();
}

std::vector<std::pair<std::string, std::string>> subscription_request_headers(
    std::string_view user_agent, std::string_view client_user_agent, std::string_view device_id,
    bool device_id_allowed, const DownloadEnvironment& env) {
  const std::string version(kProgramVersion);
  const std::string os = device_os_name(env);
  // HTTP header names ignore case, so the pairs that differ only in case repeat one value and must
  // be changed together.
  std::vector<std::pair<std::string, std::string>> h = {
      {"User-Agent", std::string(user_agent)},
      {"X-Tovra-User-Agent", std::string(client_user_agent)},
      {"X-Client", "Tovra"},
      {"X-App-Version", version},
      {"X-Client-Version", version},
      {"x-client", "Tovra"},
      {"x-app-version", version},
      {"x-client-version", version},
      {"X-Device-OS", "Windows"},
      {"X-Ver-OS", os},
      {"X-Device-Model", "Windows Desktop"},
      {"x-device-os", "Windows"},
      {"x-ver-os", os},
      {"x-device-model", "Windows Desktop"},
      {"x-device-name", "Tovra Desktop"},
      {"x-tovra-platform", "windows"},
      {"Accept", "application/json, text/plain, application/octet-stream, application/yaml, text/yaml, */*"},
      {"Cache-Control", "no-cache"},
      {"X-Device-Locale", env_or(env, "LANG", "ru-RU")},
  };
  if (!device_id.empty() && device_id_allowed) {
    for (const char* name : {"x-hwid", "X-HWID", "X-Hwid", "XHWID", "HWID", "X-Device-ID", "x-device-id"})
      h.emplace_back(name, std::string(device_id));
  }
  return h;
}

namespace {

// One download's fixed parts: who asks, until when, and how it pauses.
struct DownloadRun {
  // References and views into the arguments of download_subscription: a run must not outlive that
  // call.
  const state::AppPaths& paths;
  std::string_view user_agent;
  std::string_view client_user_agent;
  std::string_view device_id;
  const DownloadEnvironment& env;
  Clock::time_point deadline;
  Sleeper sleep;

  bool stopped() const { return env.stop != nullptr && env.stop->load(); }
};

// The request of one hop, at most kAttemptsPerHop times: a transport
// failure or a status worth retrying (429, 5xx) is logged and tried again
// after a pause, which counts against the deadline like everything else.
// The answer of the last attempt is final whatever its status.
Result<AttemptOutcome> request_with_retries(const DownloadRun& run, PinnedClient& client, const url::Url& current,
                                            bool device_id_allowed) {
  for (int attempt = 1;; ++attempt) {
    const bool last_attempt = attempt == kAttemptsPerHop;
    AttemptRequest request;
    request.url = current.href();
    request.headers =
        subscription_request_headers(run.user_agent, run.client_user_agent, run.device_id, device_id_allowed, run.env);
    request.connect_limit = run.env.limits.connect;
    request.request_limit = run.env.limits.request;
    request.deadline = run.deadline;
    request.body_limit = kSubscriptionBodyLimit;
    request.stop = run.env.stop;
    // A body is asked for only when the answer can be final: a 503 goes without it on attempts 1
    // and 2 and with it on attempt 3, a redirect always without.
    request.wants_body = [last_attempt](std::uint16_t status) {
      return !is_redirect(status) && !(is_retry_status(status) && !last_attempt);
    };
    AttemptOutcome outcome = perform_https_attempt(client, request);
    using Kind = AttemptOutcome::Kind;
    // Only a transport failure or a retryable status leaves this switch, and only before the last
    // attempt; the other outcomes end the hop here.
    switch (outcome.kind) {
      case Kind::TimedOut: return fail(timed_out());
      case Kind::ClientFailed: return fail(std::string(msg::kClientFailed));
      case Kind::TooLarge: return fail(std::string(msg::kTooLarge));
      case Kind::Interrupted: return fail(std::string(msg::kInterrupted));
      case Kind::TransportFailure:
        if (last_attempt) return fail(msg::request_failed(outcome.error));
        log::append_app_log(run.paths.logs_dir, msg::attempt_failed(std::to_string(attempt), outcome.error));
        break;
      case Kind::Response:
        if (last_attempt || !is_retry_status(outcome.status)) return outcome;
        log::append_app_log(run.paths.logs_dir,
                            msg::attempt_returned(std::to_string(attempt), net::http_status_text(outcome.status)));
        break;
    }
    // 300 ms after the first attempt, 600 ms after the second; the third never gets here.
    const milliseconds pause(300 * attempt);
    const milliseconds left = remaining(run.deadline);
    // Cut to the time left: with 200 ms remaining, the 300 ms pause sleeps 200 ms and the check
    // below then answers with the timeout. A stop during the pause is looked at first, so it is
    // reported as an interruption.
    run.sleep(std::min(pause, left));
    if (run.stopped()) return fail(std::string(msg::kInterrupted));
    if (pause >= left || Clock::now() >= run.deadline) return fail(timed_out());
  }
}

// Where a redirect leads, checked as the first address was.
Result<url::Url> redirect_target(const AttemptOutcome& answer, const url::Url& current) {
  auto location = answer.headers.first("location");
  if (!location || !is_valid_location(*location)) return fail(std::string(msg::kRedirectNoLocation));
  // Parsed against the current address, so a relative Location such as "/list" stays on the same
  // host.
  auto next = url::parse(*location, current);
  if (!next) return fail(std::string(msg::kRedirectInvalid));
  return validate_subscription_url(std::move(*next));
}

}  // namespace

Result<SubscriptionHttpResponse> download_subscription(const state::AppPaths& paths, std::string_view url,
                                                       std::string_view user_agent,
                                                       std::string_view client_user_agent,
                                                       std::string_view device_id, bool send_device_id,
                                                       const DownloadEnvironment& env) {
  // Filled by position, so the values must keep the order of the fields. The deadline starts here,
  // before the first address is even checked.
  const DownloadRun run{paths,
                        user_agent,
                        client_user_agent,
                        device_id,
                        env,
                        Clock::now() + env.limits.deadline,
                        env.sleep ? env.sleep : Sleeper([](milliseconds d) { std::this_thread::sleep_for(d); })};
  TOVRA_ASSIGN(url::Url current, validate_subscription_url(url));
  bool device_id_allowed = send_device_id;
  for (int hop = 0;; ++hop) {
    if (run.stopped()) return fail(std::string(msg::kInterrupted));
    if (Clock::now() >= run.deadline) return fail(timed_out());
    auto addresses = resolve_public_addresses(current, env, std::min(env.limits.dns_lookup, remaining(run.deadline)));
    // Checked before the lookup's own error, so a lookup that used up the remaining time is
    // reported as a timeout.
    if (Clock::now() >= run.deadline) return fail(timed_out());
    if (!addresses) return fail(addresses.error());
    // Built anew for each hop because it is tied to that hop's addresses; the retries of one hop
    // share it without another lookup.
    TOVRA_ASSIGN(PinnedClient client, build_pinned_https_client(current, std::move(*addresses), env));
    TOVRA_ASSIGN(AttemptOutcome answer, request_with_retries(run, client, current, device_id_allowed));
    // Any status outside 3xx counts as a successful download, a 404 or a last 503 included, so the
    // caller has to look at the status.
    if (!is_redirect(answer.status)) {
      SubscriptionHttpResponse response;
      response.status = answer.status;
      response.headers = std::move(answer.headers);
      response.body = std::move(answer.body);
      return response;
    }
    if (hop == kMaxRedirects) return fail(std::string(msg::kTooManyRedirects));
    TOVRA_ASSIGN(url::Url checked, redirect_target(answer, current));
    // Once the device identifier was withheld from one origin it stays
    // withheld, even when a later hop returns to the first host.
    if (device_id_allowed && !same_origin(checked, current)) device_id_allowed = false;
    // Replaced only after the origin check, which needs the address that sent the redirect.
    current = std::move(checked);
  }
}

}  // namespace tovra::subscriptions
