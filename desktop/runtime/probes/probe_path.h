#pragma once
// Probes of other servers over the physical network path, not through a
// running tunnel: the physical adapter, its own DNS servers asked by a small
// client of our own from the adapter's address, answers in the tunnel's
// fake-IP range (198.18.0.0/15) dropped, and TCP connects from that
// address; the sockets are tied to the adapter's interface too, so that a
// tunnel's policy rules do not take them in. Everything blocks on the caller's thread; the adapter and the
// DNS answers are cached by the PhysicalPath that asks, each behind its own
// lock, never held across a network wait.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/net/ip_address.h"
#include "common/result.h"
#include "platform/probe_net.h"

namespace tovra::runtime {

inline constexpr std::string_view kOnlyFakeIpText = "no address outside the tunnel fake-IP range";

struct PhysicalAdapter {
  net::IpAddress address;               // its chosen IPv4 address
  std::vector<net::IpAddress> dns;      // IPv4, in order, no repeats, no 0.0.0.0
  std::uint32_t metric = 0;
  // Its interface, which the probes' sockets are tied to besides the
  // address (see platform/probe_net.h); empty: the address alone.
  std::string name;
  bool operator==(const PhysicalAdapter&) const = default;
};

// Of the listed adapters, those up, of kind Ethernet, wireless or mobile
// broadband and with an IPv4 gateway, that hold an IPv4 address outside
// 0.0.0.0, 127/8 and 169.254/16: the one with the lowest metric (the first
// listed on a tie), with its first such address.
std::optional<PhysicalAdapter> choose_physical_adapter(std::span<const platform::AdapterRecord> adapters);

// In 198.18.0.0/15.
bool is_fake_ip(const net::IpAddress& address);

struct PhysicalLookup {
  enum class Kind : std::uint8_t { addresses, only_fake_ip, not_found };
  Kind kind = Kind::not_found;
  std::vector<net::IpAddress> addresses;  // for `addresses`: non-empty, IPv4
};

// The physical path with what it learnt: the adapter found and the DNS
// answers. The connection runtime keeps one for all its probes, so a sweep
// and the next reuse what an earlier one found.
class PhysicalPath {
 public:
  // The system's adapters through choose_physical_adapter, the outcome
  // (none included) kept for 20 s.
  std::optional<PhysicalAdapter> find_adapter();
  // Forgets the adapter and every cached DNS answer.
  void invalidate();
  // The adapter, when its address can still be bound (searched once more
  // after a failed bind).
  std::optional<PhysicalAdapter> dns_servers();

  // An IPv4 literal as itself; otherwise a cached answer (60 s), the
  // adapter's DNS servers in turn within 1.5 s overall (each try 150 ms..2 s,
  // sent from the adapter's address, or from 127.0.0.1 to a server on
  // loopback; a well-formed NXDOMAIN ends that server's try at once), then
  // the system resolver. Fake-IP addresses are dropped last. The queries
  // leave by the adapter's interface.
  PhysicalLookup resolve(std::string_view host, const PhysicalAdapter& adapter);

  // The TCP connect latency to host:port in ms (at least 1): "localhost" on
  // 127.0.0.1, then ::1 (0.3 s each); IPv6 and 127/8 literals directly;
  // other hosts through the physical path when there is one, else the
  // system's resolver and route (3 s). Errors: "connect failed: {}",
  // "connect timed out", kOnlyFakeIpText, "resolve failed", or the system's
  // texts.
  Result<std::uint64_t> tcp_probe(std::string_view host, std::uint16_t port);

 private:
  using Clock = std::chrono::steady_clock;
  std::optional<std::vector<net::IpAddress>> cached_answer(const std::string& host);
  void store_answer(const std::string& host, const std::vector<net::IpAddress>& addresses);

  std::mutex adapter_m_;
  std::optional<Clock::time_point> searched_at_;
  std::optional<PhysicalAdapter> adapter_;
  std::mutex answers_m_;
  std::unordered_map<std::string, std::pair<Clock::time_point, std::vector<net::IpAddress>>> answers_;
};

// The system resolver's IPv4 answers, in its order; empty on any failure.
std::vector<net::IpAddress> resolve_ipv4_addresses(std::string_view host);

// A TCP connect to an IPv4 destination from `source` and its interface
// `device`, 3 s at most; the socket is closed again at once.
std::expected<void, platform::ProbeConnectFailure> physical_probe_connect(const net::IpAddress& destination,
                                                                          std::uint16_t port,
                                                                          const net::IpAddress& source,
                                                                          std::string_view device = {});

}  // namespace tovra::runtime
