/*
 * Turns a URL's host into a checked list of socket addresses, and packs such a list into the
 * description of an HTTPS client. A name is looked up on a detached thread under a time limit, an
 * IP literal is parsed directly; both then meet the same address rule, and one refused address
 * fails the whole host. The client builder does no lookup or check of its own, so its list must
 * come from resolve_public_addresses.
 */
#include "desktop/subscriptions/address_pinning.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "desktop/subscriptions/messages.h"
#include "platform/dns_lookup.h"

namespace tovra::subscriptions {

std::variant<Result<std::vector<std::string>>, LookupTimedOut> dns_lookup_timeout(
    const HostResolver& resolve, std::string host, std::uint16_t port, std::chrono::milliseconds limit) {
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Result<std::vector<std::string>>> result;
  };
  // Owned jointly by caller and thread, so a lookup that outlasts the call still has a mutex and a
  // slot to write to.
  auto shared = std::make_shared<Shared>();
  HostResolver lookup = resolve ? resolve : HostResolver(&platform::lookup_host_addresses);
  // A system lookup cannot be cancelled; an abandoned one finishes into the
  // shared slot that nobody reads any more.
  std::thread([shared, lookup = std::move(lookup), host = std::move(host), port] {
    // An exception leaving the thread's function would end the process; as a failed result it also
    // wakes the caller before the limit.
    Result<std::vector<std::string>> r = [&]() -> Result<std::vector<std::string>> {
      try {
        return lookup(host, port);
      } catch (...) {
        return fail(std::string(msg::kLookupFailed));
      }
    }();
    std::lock_guard lk(shared->m);
    shared->result = std::move(r);
    shared->cv.notify_all();
  }).detach();
  std::unique_lock lk(shared->m);
  // The predicate is tested before waiting and again at the limit, so a result stored before the
  // wait began is not missed.
  if (!shared->cv.wait_for(lk, limit, [&] { return shared->result.has_value(); })) return LookupTimedOut{};
  return std::move(*shared->result);
}

Result<std::vector<SocketAddress>> resolve_public_addresses(const url::Url& url, const DownloadEnvironment& env,
                                                            std::chrono::milliseconds limit) {
  if (!url.host || url.host->empty()) return fail(std::string(msg::kUrlNoHost));
  const auto port = url.port_or_default();
  if (!port) return fail(std::string(msg::kUrlNoPort));
  const AddressRule allowed = env.address_allowed ? env.address_allowed : AddressRule(&is_public_address);

  std::vector<SocketAddress> out;
  if (auto literal = parse_host_address(*url.host)) {
    out.push_back({*literal, *port});
  } else {
    auto looked_up = dns_lookup_timeout(env.resolve, *url.host, *port, limit);
    if (std::holds_alternative<LookupTimedOut>(looked_up)) return fail(std::string(msg::kDnsTimedOut));
    auto& texts = std::get<0>(looked_up);
    if (!texts) return fail(std::string(msg::kDnsFailed));
    if (texts->empty()) return fail(std::string(msg::kDnsEmpty));
    for (const auto& t : *texts) {
      auto a = parse_host_address(t);
      // An answer we cannot read is no better than a private one.
      if (!a) return fail(std::string(msg::kDnsNonPublic));
      out.push_back({*a, *port});
    }
  }
  for (const auto& a : out)
    if (!allowed(a.address)) return fail(std::string(msg::kDnsNonPublic));
  // std::unique drops only neighbouring repeats, hence the sort: B, A, B becomes A, B. The
  // resolver's own order is lost.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<PinnedClient> build_pinned_https_client(const url::Url& url, std::vector<SocketAddress> addresses,
                                               const DownloadEnvironment& env) {
  if (!url.host || url.host->empty()) return fail(std::string(msg::kUrlNoHost));
  const auto port = url.port_or_default();
  if (!port || addresses.empty()) return fail(std::string(msg::kClientFailed));
  PinnedClient client;
  client.host = *url.host;
  client.host_is_name = !parse_host_address(*url.host).has_value();
  client.port = *port;
  client.addresses = std::move(addresses);
  client.extra_ca_pem = env.extra_ca_pem;
  return client;
}

}  // namespace tovra::subscriptions
