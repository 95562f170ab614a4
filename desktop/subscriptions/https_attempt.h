#pragma once
// One HTTPS request through the HTTP client for one attempt of a download hop (a GET,
// or a POST of a JSON body): no proxy, no automatic redirect, HTTPS only,
// verification on, connecting only to the hop's checked addresses, the body
// capped while it is read.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/subscriptions/address_pinning.h"
#include "desktop/http/header_map.h"

namespace tovra::subscriptions {

using http::HeaderMap;

struct AttemptRequest {
  std::string url;  // the hop's URL, serialised
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent with POST when set (the caller names its Content-Type); GET otherwise.
  std::optional<std::string> post_body;
  std::chrono::milliseconds connect_limit{5000};
  std::chrono::milliseconds request_limit{15000};
  std::chrono::steady_clock::time_point deadline;
  // Whether the body of a response with this status is read; when not, the
  // transfer ends after the header fields.
  std::function<bool(std::uint16_t)> wants_body;
  std::size_t body_limit = 0;
  // Ends the transfer as Interrupted once raised (not owned; may be null).
  const std::atomic<bool>* stop = nullptr;
};

struct AttemptOutcome {
  enum class Kind {
    Response,          // status, headers and (when wanted) the whole body
    TransportFailure,  // no response; `error` holds the client's text
    Interrupted,       // the body could not be read to its end
    TooLarge,          // declared or received body over the limit
    TimedOut,          // the download's deadline passed
    ClientFailed,      // the client could not be set up
  };
  Kind kind = Kind::TransportFailure;
  std::uint16_t status = 0;
  HeaderMap headers;
  std::string body;
  std::string error;
};

// The HTTP field-value rule: no CR, LF, NUL, other controls but tab, or DEL.
bool is_valid_header_value(std::string_view value);
// A Location value usable as a redirect: visible ASCII and tabs only.
bool is_valid_location(std::string_view value);

AttemptOutcome perform_https_attempt(const PinnedClient& client, const AttemptRequest& request);

}  // namespace tovra::subscriptions
