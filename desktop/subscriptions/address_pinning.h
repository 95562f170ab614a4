#pragma once
// The address checks of a download hop: look the host up under a time
// limit, refuse it unless every answer passes the address rule, and describe
// the HTTPS client that may connect to those addresses only.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"
#include "common/url/url.h"
#include "desktop/subscriptions/download_environment.h"
#include "desktop/subscriptions/ip_address.h"

namespace tovra::subscriptions {

struct SocketAddress {
  IpAddress address;
  std::uint16_t port = 0;
  bool operator==(const SocketAddress&) const = default;
  bool operator<(const SocketAddress& o) const {
    if (!(address == o.address)) return address_less(address, o.address);
    return port < o.port;
  }
};

struct LookupTimedOut {};
// The lookup's own result, or LookupTimedOut when it has not finished within
// `limit` of the call. The lookup keeps running on its own thread when it
// is abandoned.
std::variant<Result<std::vector<std::string>>, LookupTimedOut> dns_lookup_timeout(
    const HostResolver& resolve, std::string host, std::uint16_t port, std::chrono::milliseconds limit);

// The checked, sorted, de-duplicated addresses of the URL's host. An IP
// literal host is taken as it is, without a lookup (and still checked).
// `limit` bounds the lookup.
Result<std::vector<SocketAddress>> resolve_public_addresses(const url::Url& url, const DownloadEnvironment& env,
                                                            std::chrono::milliseconds limit);

// The client of one hop: where it may connect and what it trusts.
struct PinnedClient {
  std::string host;          // as in the URL ("example.com", "192.0.2.1", "[2001:db8::1]")
  bool host_is_name = true;  // false for an IP literal
  std::uint16_t port = 0;
  std::vector<SocketAddress> addresses;
  std::optional<std::string> extra_ca_pem;
};
Result<PinnedClient> build_pinned_https_client(const url::Url& url, std::vector<SocketAddress> addresses,
                                               const DownloadEnvironment& env);

}  // namespace tovra::subscriptions
