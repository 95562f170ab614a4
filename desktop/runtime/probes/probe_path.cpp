#include "desktop/runtime/probes/probe_path.h"

#include <algorithm>
#include <mutex>
#include <random>

#include "common/text/text.h"
#include "desktop/runtime/messages.h"
#include "desktop/runtime/probes/dns_message.h"
#include "platform/dns_lookup.h"

namespace tovra::runtime {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr auto kAdapterCacheAge = 20s;
constexpr auto kAnswerCacheAge = 60s;
constexpr std::size_t kAnswerCacheMax = 255;
constexpr auto kLookupBudget = 1500ms;
constexpr auto kTryFloor = 150ms;
constexpr auto kTryCeiling = 2000ms;
constexpr std::size_t kMaxDatagram = 1232;
constexpr auto kConnectLimit = 3s;
constexpr auto kLocalhostLimit = 300ms;

bool usable_address(const net::IpAddress& a) {
  return a.is_v4() && !net::is_unspecified(a) && !net::is_loopback(a) && !net::is_link_local(a);
}

bool counts_as_physical(const platform::AdapterRecord& a) {
  return a.up && a.has_ipv4_gateway &&
         (a.kind == platform::AdapterKind::ethernet || a.kind == platform::AdapterKind::wireless ||
          a.kind == platform::AdapterKind::mobile_broadband);
}

bool bindable(const PhysicalAdapter& adapter) {
  return platform::UdpSocket::bind(adapter.address, adapter.name).has_value();
}

std::uint16_t random_id() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return static_cast<std::uint16_t>(std::uniform_int_distribution<unsigned>(0, 0xFFFF)(engine));
}

// One server's try: its addresses, none when it gave no usable answer.
std::optional<std::vector<net::IpAddress>> ask_server(const net::IpAddress& server, const PhysicalAdapter& adapter,
                                                      const std::string& query, std::uint16_t id,
                                                      std::string_view question, milliseconds limit) {
  // A resolver on loopback (systemd-resolved's stub) is asked from loopback.
  auto socket = net::is_loopback(server) ? platform::UdpSocket::bind(net::IpAddress::v4(0x7F000001))
                                         : platform::UdpSocket::bind(adapter.address, adapter.name);
  if (!socket || !socket->connect(server, 53) || !socket->send(query)) return std::nullopt;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto datagram = socket->receive(kMaxDatagram, left);
    if (!datagram || !*datagram) return std::nullopt;
    DnsReply reply = read_dns_reply(**datagram, id, question);
    switch (reply.kind) {
      case DnsReply::Kind::ignored: continue;
      case DnsReply::Kind::no_such_name: return std::nullopt;
      case DnsReply::Kind::answer:
        if (reply.addresses.empty()) return std::nullopt;
        return std::move(reply.addresses);
    }
  }
}

PhysicalLookup without_fake_ips(std::vector<net::IpAddress> found) {
  if (found.empty()) return {PhysicalLookup::Kind::not_found, {}};
  std::erase_if(found, is_fake_ip);
  if (found.empty()) return {PhysicalLookup::Kind::only_fake_ip, {}};
  return {PhysicalLookup::Kind::addresses, std::move(found)};
}

std::uint64_t elapsed_ms(Clock::time_point since) {
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - since).count();
  return static_cast<std::uint64_t>(std::max<milliseconds::rep>(1, took));
}

Result<std::uint64_t> timed_connect(const net::IpAddress& address, std::uint16_t port,
                                    const std::optional<net::IpAddress>& source, milliseconds limit) {
  const auto started = Clock::now();
  auto connected = platform::probe_tcp_connect(address, port, source, limit);
  if (!connected) return fail(std::move(connected.error().text));
  return elapsed_ms(started);
}

Result<std::uint64_t> system_connect(const std::string& host, std::uint16_t port) {
  TOVRA_ASSIGN(const std::vector<std::string> found, platform::lookup_host_addresses(host, port));
  for (const std::string& text : found) {
    if (auto address = net::parse_ip_address(text)) return timed_connect(*address, port, std::nullopt, kConnectLimit);
  }
  return fail(std::string(msg::kProbeResolveFailed));
}

std::string normalised_host(std::string_view host) {
  std::string_view h = text::trim(host);
  while (!h.empty() && h.front() == '[') h.remove_prefix(1);
  while (!h.empty() && (h.back() == ']' || h.back() == '.')) h.remove_suffix(1);
  return std::string(h);
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return text::ascii_lower(x) == text::ascii_lower(y);
         });
}

}  // namespace

bool is_fake_ip(const net::IpAddress& a) { return a.is_v4() && a.bytes[0] == 198 && (a.bytes[1] == 18 || a.bytes[1] == 19); }

std::optional<PhysicalAdapter> choose_physical_adapter(std::span<const platform::AdapterRecord> adapters) {
  std::optional<PhysicalAdapter> best;
  for (const platform::AdapterRecord& record : adapters) {
    if (!counts_as_physical(record)) continue;
    const auto address = std::find_if(record.ipv4_unicast.begin(), record.ipv4_unicast.end(), usable_address);
    if (address == record.ipv4_unicast.end()) continue;
    PhysicalAdapter adapter{*address, {}, record.ipv4_metric, record.name};
    for (const net::IpAddress& dns : record.ipv4_dns) {
      if (!dns.is_v4() || net::is_unspecified(dns)) continue;
      if (std::find(adapter.dns.begin(), adapter.dns.end(), dns) == adapter.dns.end()) adapter.dns.push_back(dns);
    }
    if (!best || adapter.metric < best->metric) best = std::move(adapter);
  }
  return best;
}

std::optional<PhysicalAdapter> PhysicalPath::find_adapter() {
  {
    std::lock_guard lk(adapter_m_);
    if (searched_at_ && Clock::now() - *searched_at_ < kAdapterCacheAge) return adapter_;
  }
  // The listing runs outside the lock; the later store wins.
  std::optional<PhysicalAdapter> found;
  if (auto listed = platform::list_adapters()) found = choose_physical_adapter(*listed);
  std::lock_guard lk(adapter_m_);
  searched_at_ = Clock::now();
  adapter_ = found;
  return found;
}

void PhysicalPath::invalidate() {
  {
    std::lock_guard lk(adapter_m_);
    searched_at_.reset();
    adapter_.reset();
  }
  std::lock_guard lk(answers_m_);
  answers_.clear();
}

std::optional<PhysicalAdapter> PhysicalPath::dns_servers() {
  std::optional<PhysicalAdapter> adapter = find_adapter();
  if (!adapter) return std::nullopt;
  if (bindable(*adapter)) return adapter;
  invalidate();
  adapter = find_adapter();
  if (!adapter || !bindable(*adapter)) return std::nullopt;
  return adapter;
}

std::optional<std::vector<net::IpAddress>> PhysicalPath::cached_answer(const std::string& host) {
  std::lock_guard lk(answers_m_);
  const auto it = answers_.find(host);
  if (it == answers_.end() || Clock::now() - it->second.first >= kAnswerCacheAge) return std::nullopt;
  return it->second.second;
}

void PhysicalPath::store_answer(const std::string& host, const std::vector<net::IpAddress>& addresses) {
  if (addresses.empty()) return;
  std::lock_guard lk(answers_m_);
  if (answers_.size() > kAnswerCacheMax) answers_.clear();
  answers_[host] = {Clock::now(), addresses};
}

std::vector<net::IpAddress> resolve_ipv4_addresses(std::string_view host) {
  std::vector<net::IpAddress> found;
  auto answered = platform::lookup_host_addresses(host, 0);
  if (!answered) return found;
  for (const std::string& text : *answered) {
    if (auto address = net::parse_ipv4(text)) found.push_back(*address);
  }
  return found;
}

PhysicalLookup PhysicalPath::resolve(std::string_view host, const PhysicalAdapter& adapter) {
  const std::string key(host);
  if (auto literal = net::parse_ipv4(text::trim(host))) return without_fake_ips({*literal});
  if (adapter.dns.empty()) return without_fake_ips(resolve_ipv4_addresses(host));
  if (auto cached = cached_answer(key)) return without_fake_ips(std::move(*cached));
  const std::optional<std::string> question = encode_dns_question(host);
  if (!question) return without_fake_ips(resolve_ipv4_addresses(host));
  const std::uint16_t id = random_id();
  const std::string query = dns_query(id, *question);
  const auto deadline = Clock::now() + kLookupBudget;
  for (std::size_t i = 0; i < adapter.dns.size(); ++i) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    const milliseconds share(left.count() / static_cast<milliseconds::rep>(adapter.dns.size() - i));
    const milliseconds limit = std::clamp<milliseconds>(share, kTryFloor, kTryCeiling);
    if (auto found = ask_server(adapter.dns[i], adapter, query, id, *question, limit)) {
      store_answer(key, *found);
      return without_fake_ips(std::move(*found));
    }
  }
  return without_fake_ips(resolve_ipv4_addresses(host));
}

std::expected<void, platform::ProbeConnectFailure> physical_probe_connect(const net::IpAddress& destination,
                                                                          std::uint16_t port,
                                                                          const net::IpAddress& source,
                                                                          std::string_view device) {
  if (!destination.is_v4()) return std::unexpected(platform::ProbeConnectFailure{true, std::string(msg::kNotAnIpv4Destination)});
  return platform::probe_tcp_connect(destination, port, source, kConnectLimit, device);
}

Result<std::uint64_t> PhysicalPath::tcp_probe(std::string_view raw_host, std::uint16_t port) {
  const std::string host = normalised_host(raw_host);
  if (equals_ascii_nocase(host, "localhost")) {
    if (auto v4 = timed_connect(net::IpAddress::v4(0x7F000001), port, std::nullopt, kLocalhostLimit)) return v4;
    return timed_connect(*net::parse_ipv6("::1"), port, std::nullopt, kLocalhostLimit);
  }
  if (auto literal = net::parse_ip_address(host); literal && (!literal->is_v4() || net::is_loopback(*literal))) {
    return timed_connect(*literal, port, std::nullopt, kConnectLimit);
  }
  const std::optional<PhysicalAdapter> adapter = dns_servers();
  if (!adapter) return system_connect(host, port);
  const PhysicalLookup lookup = resolve(host, *adapter);
  if (lookup.kind == PhysicalLookup::Kind::only_fake_ip) return fail(std::string(kOnlyFakeIpText));
  if (lookup.kind == PhysicalLookup::Kind::not_found) return system_connect(host, port);
  const net::IpAddress& destination = lookup.addresses.front();
  auto started = Clock::now();
  auto connected = physical_probe_connect(destination, port, adapter->address, adapter->name);
  if (connected) return elapsed_ms(started);
  if (!connected.error().setup) return fail(std::move(connected.error().text));
  // The adapter's address went away: look again once.
  invalidate();
  const std::optional<PhysicalAdapter> again = find_adapter();
  if (!again || again->address == adapter->address) return system_connect(host, port);
  started = Clock::now();
  if (physical_probe_connect(destination, port, again->address, again->name)) return elapsed_ms(started);
  return system_connect(host, port);
}

}  // namespace tovra::runtime
