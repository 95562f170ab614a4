#include "desktop/subscriptions/https_attempt.h"

#include <algorithm>

#include "desktop/http/http_client.h"
#include "desktop/subscriptions/messages.h"

namespace tovra::subscriptions {

bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

AttemptOutcome perform_https_attempt(const PinnedClient& client, const AttemptRequest& request) {
  using Clock = std::chrono::steady_clock;
  AttemptOutcome out;
  for (const auto& [name, value] : request.headers) {
    if (!is_valid_header_value(value)) {
      out.kind = AttemptOutcome::Kind::TransportFailure;
      out.error = msg::header_value_invalid(name);
      return out;
    }
  }
  const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(request.deadline - Clock::now());
  const bool deadline_is_backstop = remaining < request.connect_limit + request.request_limit;

  http::Request r;
  r.url = request.url;
  r.protocols = "https";
  r.headers = request.headers;
  r.post_body = request.post_body;
  std::vector<http::SocketAddress> allowed;
  allowed.reserve(client.addresses.size());
  for (const auto& a : client.addresses) allowed.push_back({a.address, a.port});
  if (client.host_is_name) {
    http::PinnedHost pin{client.host, client.port, {}};
    for (const auto& a : client.addresses) pin.addresses.push_back(a.address);
    r.pinned = std::move(pin);
  }
  r.allowed_addresses = std::move(allowed);
  r.extra_ca_pem = client.extra_ca_pem;
  r.connect_timeout = request.connect_limit;
  r.total_timeout = std::max(std::chrono::milliseconds(1), std::min(remaining, request.connect_limit + request.request_limit));
  r.deadline = request.deadline;
  r.request_limit = request.request_limit;
  r.max_redirects = 0;
  r.wants_body = request.wants_body;
  r.body_limit = request.body_limit;
  r.stop = request.stop;

  auto transfer = http::Transfer::open(std::move(r));
  if (!transfer) {
    out.kind = AttemptOutcome::Kind::ClientFailed;
    return out;
  }
  http::Outcome done = transfer->perform();
  if (done.too_large) {
    out.kind = AttemptOutcome::Kind::TooLarge;
    return out;
  }
  if (done.stopped) {
    out.kind = AttemptOutcome::Kind::Interrupted;
    return out;
  }
  // curl's own timer may fire a hair before our clock reaches the deadline.
  const bool deadline_cut = (done.failure == http::Failure::timed_out && deadline_is_backstop) || done.deadline_passed;
  if (deadline_cut || Clock::now() >= request.deadline) {
    out.kind = AttemptOutcome::Kind::TimedOut;
    return out;
  }
  if (done.answered()) {
    out.kind = AttemptOutcome::Kind::Response;
    out.status = done.status;
    out.headers = std::move(done.headers);
    out.body = std::move(done.body);
    return out;
  }
  if (done.head_complete) {
    out.kind = AttemptOutcome::Kind::Interrupted;
    return out;
  }
  out.kind = AttemptOutcome::Kind::TransportFailure;
  if (done.refused_address)
    out.error = msg::kUncheckedAddressRefused;
  else if (done.request_timed_out)
    out.error = msg::kRequestTimedOut;
  else
    out.error = std::move(done.error);
  return out;
}

bool is_valid_location(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
  return true;
}

}  // namespace tovra::subscriptions
