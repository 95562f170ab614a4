#pragma once
// The HTTP client of the connectivity probes: direct (optionally bound to one
// local address, which also keeps it to that address family) or through the
// local SOCKS5 proxy of a running core with host names resolved by the
// proxy; one total time limit per request; certificate verification always
// on, and no proxy from the environment. Requests run concurrently on the
// calling thread (the HTTP client's transfer group, no thread of their own);
// dropping a run cancels the requests still running.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/net/ip_address.h"
#include "common/result.h"
#include "common/sync/stop_signal.h"
#include "desktop/http/http_client.h"
#include "desktop/runtime/cores/core_readiness.h"

namespace tovra::runtime {

using ProbeSocketAddress = http::SocketAddress;

class ProbeHttpClient;

// How a probe's client is set up (see build_probe_http_client).
struct ProbeClientOptions {
  std::optional<net::IpAddress> bind;
  std::optional<std::uint16_t> socks_port;
  std::optional<SocksCredentials> credentials;
  std::chrono::milliseconds limit{5000};
  // The connection's own limit within `limit`; `limit` when unset.
  std::optional<std::chrono::milliseconds> connect_limit;
  // Header fields sent with the request.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> extra_ca_pem;
};

// Why a client could not be set up: the proxy address was refused, or
// something else; the client library's text.
struct ProbeClientRefusal {
  bool proxy = false;
  std::string cause;
};

// One configured client, good for one request.
class ProbeHttpClient {
 public:
  ProbeHttpClient(ProbeHttpClient&& other) noexcept;
  ProbeHttpClient& operator=(ProbeHttpClient&& other) noexcept;
  ProbeHttpClient(const ProbeHttpClient&) = delete;
  ProbeHttpClient& operator=(const ProbeHttpClient&) = delete;
  ~ProbeHttpClient();

 private:
  friend std::expected<ProbeHttpClient, ProbeClientRefusal> open_probe_http_client(ProbeClientOptions);
  friend class ProbeRequests;
  explicit ProbeHttpClient(http::Transfer transfer);
  http::Transfer transfer_;
};

// The client of `options`, with the reason of a refusal kept apart.
std::expected<ProbeHttpClient, ProbeClientRefusal> open_probe_http_client(ProbeClientOptions options);

// Direct, bound to `bind` when given, or, with `socks_port`, through
// "socks5h://127.0.0.1:{port}" with `credentials` when given (the bind
// address is not used then). `limit` bounds each request, connection and
// answer included. `extra_ca_pem`: roots trusted besides the system's, for
// the test fixtures; release callers leave it out. Errors: "invalid local
// SOCKS proxy: {}" when the proxy address is refused, else the client
// library's text.
Result<ProbeHttpClient> build_probe_http_client(std::optional<net::IpAddress> bind,
                                                std::optional<std::uint16_t> socks_port,
                                                const std::optional<SocksCredentials>& credentials,
                                                std::chrono::milliseconds limit,
                                                const std::optional<std::string>& extra_ca_pem = std::nullopt);

// Whether `url` is an https address, its scheme read as a URL reads it
// ("HTTPS://" too).
bool is_https_address(std::string_view url);

// The answer to one GET, taken when its header fields are in (the body is
// not read).
struct ProbeAnswer {
  std::uint16_t status = 0;
  // The URL that gave the answer, after redirects.
  std::string final_url;
  // The ends of the connection that carried the answer, when the client
  // reported them (through a proxy, the remote end is the proxy).
  std::optional<ProbeSocketAddress> local;
  std::optional<ProbeSocketAddress> remote;
};

// Requests run together. Redirects are followed (3 at most); from an
// https:// start only to https:// destinations, so nothing of a check goes
// out in the clear: a refused one fails with "HTTPS check redirected to an
// insecure destination". A transport failure is one reason text ("request
// timed out", "TCP connection refused (OS 111)", ...).
class ProbeRequests {
 public:
  ProbeRequests();
  ProbeRequests(const ProbeRequests&) = delete;
  ProbeRequests& operator=(const ProbeRequests&) = delete;
  // Cancels the requests still running.
  ~ProbeRequests();

  // Queues a GET of `url` on `client`; its index is the number of requests
  // queued before it.
  void add_get(ProbeHttpClient client, const std::string& url);

  // Called once per request that ends, as it ends; returning true ends the
  // run at once.
  using OnFinished = std::function<bool(std::size_t index, Result<ProbeAnswer> outcome)>;
  enum class RunEnd : std::uint8_t { all_finished, decided, limit_reached };
  // Runs the queued requests until each has ended, `on_finished` decided, or
  // (`limit_reached`) `deadline` passed or `stop` was raised first.
  RunEnd run(const OnFinished& on_finished, std::optional<std::chrono::steady_clock::time_point> deadline = {},
             const sync::StopSignal* stop = nullptr);

 private:
  http::TransferGroup group_;
  // Per request: the text of a failed set-up, or the group index it runs as.
  struct Entry {
    std::optional<std::string> setup_error;
    std::size_t group_index = 0;
    bool https_start = false;
  };
  std::vector<Entry> entries_;
  std::vector<std::size_t> by_group_index_;
};

}  // namespace tovra::runtime
