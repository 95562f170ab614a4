#pragma once
// The program's one HTTP client over libcurl. A `Request` says everything a
// caller may choose: the address and the protocols allowed (for redirects
// too), the header fields and an optional POST body, the host pinned to
// checked addresses and the sockets limited to them, extra trusted roots,
// the time limits, how many redirects libcurl follows (none: a 3xx is an
// answer like any other, for callers that check each hop themselves), a
// local SOCKS5 proxy or no proxy at all (never one from the environment),
// a local address to bind, and which answers' bodies are read, up to a cap.
// Certificates are verified unless a latency probe says otherwise; no
// signal is ever raised. A request ends at its limits (and a group at its
// deadline, its decision or its stop) even while a name of it is still
// being looked up: nothing waits for the system's resolver.
//
// One `Transfer` owns one libcurl handle and runs one request, either on
// its own (`perform`) or with others on the calling thread
// (`TransferGroup`). What a transfer reports is typed (`Failure`, the
// flags of `Outcome`); callers turn it into their own texts.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/net/ip_address.h"
#include "common/sync/stop_signal.h"
#include "desktop/http/header_map.h"

namespace tovra::http {

struct SocketAddress {
  net::IpAddress address;
  std::uint16_t port = 0;
  bool operator==(const SocketAddress&) const = default;
};

// Connections to `host`:`port` go to these addresses, without a lookup.
struct PinnedHost {
  std::string host;  // a name, as in the URL
  std::uint16_t port = 0;
  std::vector<net::IpAddress> addresses;
};

// socks5h://127.0.0.1:{port}: host names are resolved by the proxy.
struct LocalSocksProxy {
  std::uint16_t port = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;
};

struct Request {
  // Empty: set later with Transfer::set_target.
  std::string url;
  // libcurl's protocol list, for the request and for any redirect.
  std::string protocols = "https";
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> post_body;  // POST when set, GET otherwise
  // HEAD instead of GET (no body is ever sent back).
  bool head = false;
  // Any certificate is accepted, for a latency probe that uses nothing of
  // the answer and sends nothing of the user's; every other request
  // verifies.
  bool accept_any_certificate = false;

  std::optional<PinnedHost> pinned;
  // When set, a socket is opened to these addresses only; any other is
  // refused (Outcome::refused_address).
  std::optional<std::vector<SocketAddress>> allowed_addresses;
  std::optional<std::string> extra_ca_pem;  // roots trusted besides the system's

  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds total_timeout{15000};
  // Watched while the transfer runs: past this moment it is cut
  // (Outcome::deadline_passed).
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // From the moment the connection is up until the end
  // (Outcome::request_timed_out).
  std::optional<std::chrono::milliseconds> request_limit;
  // Ends the transfer once raised (Outcome::stopped); not owned, may be null.
  const std::atomic<bool>* stop = nullptr;

  // Redirects libcurl follows by itself; 0 follows none.
  long max_redirects = 0;
  std::optional<LocalSocksProxy> socks;  // no proxy at all when unset
  std::optional<net::IpAddress> bind;    // the local address; also keeps to its family

  // Whether the body of the final answer with this status is read (and kept,
  // up to `body_limit` bytes); empty: no body is read, the transfer ends
  // with the final answer's header fields.
  std::function<bool(std::uint16_t status)> wants_body;
  std::size_t body_limit = 0;
};

// Why a transfer got no complete answer, as libcurl reported it.
enum class Failure : std::uint8_t {
  none,
  timed_out,           // a libcurl time limit
  resolve_failed,      // the host or the proxy name
  tls_failed,          // certificate, verification, TLS set-up
  tls_connect_failed,  // the TLS handshake failed (possibly cut by the network)
  connect_failed,
  receive_failed,
  send_failed,
  nothing_received,  // the peer closed before any answer
  proxy_failed,
  unsupported_protocol,  // for a redirect: the destination's scheme is not allowed
  aborted,               // ended by this client (cap, deadline, request limit)
  setup_failed,          // the transfer could not be started; `error` says why
  other,
};

struct Outcome {
  Failure failure = Failure::none;
  // libcurl's text for the failure (its error buffer, or the code's text).
  std::string error;
  // The system's error code of the failing socket call, when libcurl kept one.
  long os_error = 0;

  // The final answer (for a failure: as far as it came).
  std::uint16_t status = 0;
  HeaderMap headers;
  std::string body;
  bool head_complete = false;       // the final answer's header fields are in
  bool stopped_after_head = false;  // its body was not wanted
  bool saw_redirect = false;        // a 3xx answer came before (redirects followed)

  bool too_large = false;         // the declared or received body passed the cap
  bool refused_address = false;   // a socket to an address outside the allowed ones
  bool deadline_passed = false;   // cut at Request::deadline
  bool request_timed_out = false; // cut by Request::request_limit
  bool stopped = false;           // ended by Request::stop

  std::string final_url;  // after redirects
  // The ends of the connection that carried the answer, when reported
  // (through a proxy the remote end is the proxy).
  std::optional<SocketAddress> local;
  std::optional<SocketAddress> remote;

  bool answered() const { return failure == Failure::none; }
};

// Why a transfer could not be set up; `cause` is libcurl's text.
struct SetupError {
  enum class Stage : std::uint8_t { handle, options, proxy };
  Stage stage = Stage::options;
  std::string cause;
};

class Transfer {
 public:
  // A handle configured for `request` (its URL too, when given).
  static std::expected<Transfer, SetupError> open(Request request);

  Transfer(Transfer&&) noexcept;
  Transfer& operator=(Transfer&&) noexcept;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  // Sets the address and the allowed protocols of a transfer opened without
  // them; libcurl's text when it refuses.
  std::optional<std::string> set_target(const std::string& url, const std::string& protocols);

  // Runs the request to its end on the calling thread.
  Outcome perform();

  struct State;  // the handle and what its callbacks fill in (opaque)

 private:
  friend class TransferGroup;
  explicit Transfer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Transfers run together on the calling thread; dropping the group cancels
// those still running.
class TransferGroup {
 public:
  TransferGroup();
  TransferGroup(const TransferGroup&) = delete;
  TransferGroup& operator=(const TransferGroup&) = delete;
  ~TransferGroup();

  // Queues a transfer; its index is the number queued before it.
  std::size_t add(Transfer transfer);

  // Called once per transfer that ends, as it ends; returning true ends the
  // run at once.
  using OnFinished = std::function<bool(std::size_t index, Outcome outcome)>;
  enum class RunEnd : std::uint8_t { all_finished, decided, limit_reached };
  // Runs the queued transfers until each has ended, `on_finished` decided,
  // or (`limit_reached`) `deadline` passed or `stop` was raised first. A
  // transfer that cannot join the run ends with Failure::setup_failed.
  RunEnd run(const OnFinished& on_finished, std::optional<std::chrono::steady_clock::time_point> deadline = {},
             const sync::StopSignal* stop = nullptr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovra::http
