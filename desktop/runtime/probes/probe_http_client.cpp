#include "desktop/runtime/probes/probe_http_client.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "common/text/text.h"
#include "common/url/url.h"
#include "desktop/runtime/messages.h"
#include "platform/socket_error.h"

namespace tovra::runtime {

namespace {

using Clock = std::chrono::steady_clock;
using http::Failure;

constexpr long kMaxRedirects = 3;

// The reason of a request that got no answer. `os_code` is the system's
// error code that libcurl kept from the failing socket call (0: none).
std::string transport_reason(Failure failure, long os_code) {
  if (failure == Failure::timed_out) return std::string(msg::kRequestTimedOut);
  // libcurl keeps the code of the last failed socket call across attempts;
  // only these failures come from a socket call of their own.
  const bool socket_failure = failure == Failure::connect_failed || failure == Failure::receive_failed ||
                              failure == Failure::send_failed || failure == Failure::tls_connect_failed;
  const long raw = socket_failure ? os_code : 0;
  const platform::SocketErrorKind kind =
      raw != 0 ? platform::socket_error_kind(static_cast<int>(raw)) : platform::SocketErrorKind::other;
  // A handshake cut by the network is the network's failure, not TLS's.
  const bool tls = failure == Failure::tls_failed ||
                   (failure == Failure::tls_connect_failed && kind == platform::SocketErrorKind::other);

  std::string_view reason = msg::kNoUsableResponse;
  using Kind = platform::SocketErrorKind;
  if (failure == Failure::resolve_failed || kind == Kind::name_not_resolved) {
    reason = msg::kDnsFailed;
  } else if (tls) {
    reason = msg::kTlsFailed;
  } else if (kind == Kind::connection_refused) {
    reason = msg::kTcpRefused;
  } else if (kind == Kind::connection_reset) {
    reason = msg::kTcpReset;
  } else if (kind == Kind::host_unreachable) {
    reason = msg::kHostUnreachable;
  } else if (kind == Kind::network_unreachable) {
    reason = msg::kNetworkUnreachable;
  } else if (kind == Kind::connection_aborted) {
    reason = msg::kTcpAborted;
  } else if (kind == Kind::timed_out) {
    reason = msg::kRequestTimedOut;
  } else if (failure == Failure::nothing_received || (failure == Failure::receive_failed && raw == 0)) {
    // The peer closed the connection (with or without a TLS close) before
    // any answer.
    reason = msg::kClosedBeforeResponse;
  } else if (failure == Failure::connect_failed || failure == Failure::proxy_failed) {
    reason = msg::kConnectFailed;
  }
  return raw != 0 ? msg::with_os_code(reason, raw) : std::string(reason);
}

Result<ProbeAnswer> probe_answer(http::Outcome outcome, bool https_start) {
  if (outcome.failure == Failure::setup_failed) return fail(msg::http_client_not_built(outcome.error));
  if (!outcome.answered()) {
    if (outcome.failure == Failure::unsupported_protocol && outcome.saw_redirect && https_start) {
      return fail(std::string(msg::kInsecureRedirect));
    }
    return fail(transport_reason(outcome.failure, outcome.os_error));
  }
  ProbeAnswer answer;
  answer.status = outcome.status;
  answer.final_url = std::move(outcome.final_url);
  answer.local = outcome.local;
  answer.remote = outcome.remote;
  return answer;
}

}  // namespace

ProbeHttpClient::ProbeHttpClient(http::Transfer transfer) : transfer_(std::move(transfer)) {}
ProbeHttpClient::ProbeHttpClient(ProbeHttpClient&& other) noexcept = default;
ProbeHttpClient& ProbeHttpClient::operator=(ProbeHttpClient&& other) noexcept = default;
ProbeHttpClient::~ProbeHttpClient() = default;

std::expected<ProbeHttpClient, ProbeClientRefusal> open_probe_http_client(ProbeClientOptions options) {
  http::Request r;
  r.connect_timeout = options.connect_limit.value_or(options.limit);
  r.total_timeout = options.limit;
  r.max_redirects = kMaxRedirects;
  r.extra_ca_pem = std::move(options.extra_ca_pem);
  r.headers = std::move(options.headers);
  // The answer is judged by its status; no body is read.
  r.wants_body = nullptr;
  if (options.socks_port) {
    http::LocalSocksProxy proxy{*options.socks_port, std::nullopt, std::nullopt};
    if (options.credentials) {
      proxy.username = options.credentials->username;
      proxy.password = options.credentials->password;
    }
    r.socks = std::move(proxy);
  } else {
    r.bind = options.bind;
  }
  auto transfer = http::Transfer::open(std::move(r));
  if (!transfer) {
    return std::unexpected(
        ProbeClientRefusal{transfer.error().stage == http::SetupError::Stage::proxy, std::move(transfer.error().cause)});
  }
  return ProbeHttpClient(std::move(*transfer));
}

Result<ProbeHttpClient> build_probe_http_client(std::optional<net::IpAddress> bind,
                                                std::optional<std::uint16_t> socks_port,
                                                const std::optional<SocksCredentials>& credentials,
                                                std::chrono::milliseconds limit,
                                                const std::optional<std::string>& extra_ca_pem) {
  auto client = open_probe_http_client({bind, socks_port, credentials, limit, std::nullopt, {}, extra_ca_pem});
  if (!client) {
    if (client.error().proxy) return fail(msg::invalid_local_socks_proxy(client.error().cause));
    return fail(msg::http_client_not_built(client.error().cause));
  }
  return std::move(*client);
}

bool is_https_address(std::string_view url) {
  const Result<url::Url> parsed = url::parse(url);
  return parsed ? parsed->scheme == "https" : text::starts_with_ascii_ci(text::trim(url), "https:");
}

ProbeRequests::ProbeRequests() = default;
ProbeRequests::~ProbeRequests() = default;

void ProbeRequests::add_get(ProbeHttpClient client, const std::string& url) {
  Entry entry;
  entry.https_start = is_https_address(url);
  // From https:// nothing but https://, so that a redirect never sends the
  // check in the clear.
  const std::string protocols = entry.https_start ? "https" : "http,https";
  if (auto refused = client.transfer_.set_target(url, protocols)) {
    entry.setup_error = msg::http_client_not_built(*refused);
  } else {
    entry.group_index = group_.add(std::move(client.transfer_));
    by_group_index_.push_back(entries_.size());
  }
  entries_.push_back(std::move(entry));
}

ProbeRequests::RunEnd ProbeRequests::run(const OnFinished& on_finished, std::optional<Clock::time_point> deadline,
                                         const sync::StopSignal* stop) {
  // Requests that could not be set up end first, in their order.
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    Entry& e = entries_[i];
    if (!e.setup_error) continue;
    std::string error = std::move(*e.setup_error);
    e.setup_error.reset();
    if (on_finished(i, fail(std::move(error)))) return RunEnd::decided;
  }
  const auto end = group_.run(
      [&](std::size_t group_index, http::Outcome outcome) {
        const std::size_t index = by_group_index_[group_index];
        return on_finished(index, probe_answer(std::move(outcome), entries_[index].https_start));
      },
      deadline, stop);
  switch (end) {
    case http::TransferGroup::RunEnd::all_finished: return RunEnd::all_finished;
    case http::TransferGroup::RunEnd::decided: return RunEnd::decided;
    case http::TransferGroup::RunEnd::limit_reached: return RunEnd::limit_reached;
  }
  return RunEnd::all_finished;
}

}  // namespace tovra::runtime
