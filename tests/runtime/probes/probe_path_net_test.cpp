// The physical-path probes for real, in a namespace with only loopback: the
// DNS client against a responder of the test's own on a loopback address
// (scripted replies per query), the TCP probe against local listeners, and
// the light methods of the server probe (ICMP on loopback, the HEAD probe
// against a local HTTPS server with a certificate nobody trusts).

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/runtime/probes/dns_message.h"
#include "desktop/runtime/probes/probe_path.h"
#include "desktop/runtime/probes/server_probe.h"
#include "platform/posix/unique_fd.h"
#include "tests/runtime/loopback_namespace.h"
#include "tests/support/https_server.h"
#include "tests/support/net_namespace.h"
#include "tests/support/silent_resolver.h"
#include "tests/support/temp_dir.h"

namespace tovra::runtime {
namespace {

using namespace std::chrono_literals;

constexpr const char* kResolverAddress = "127.0.0.53";
constexpr const char* kSecondResolverAddress = "127.0.0.54";

net::IpAddress ip(const char* text) { return *net::parse_ipv4(text); }

// The reply to one query: the query's own id, flags and question unless
// changed, then these answer records.
struct Reply {
  int id_delta = 0;
  std::uint8_t flags_high = 0x81;  // QR, RD
  std::uint8_t flags_low = 0x80;   // RA, RCODE 0
  std::uint16_t qdcount = 1;
  bool other_question = false;
  std::string answers;  // raw records
  std::uint16_t ancount = 0;
  std::chrono::milliseconds delay{0};
};

std::string be16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

// An A record for the question's name (a pointer to offset 12).
std::string a_record(const char* address) {
  const net::IpAddress a = ip(address);
  return std::string("\xC0\x0C", 2) + be16(1) + be16(1) + std::string("\0\0\0\x3C", 4) + be16(4) +
         std::string(reinterpret_cast<const char*>(a.bytes.data()), 4);
}
std::string cname_record(const std::string& target_labels) {
  return std::string("\xC0\x0C", 2) + be16(5) + be16(1) + std::string("\0\0\0\x3C", 4) +
         be16(static_cast<std::uint16_t>(target_labels.size())) + target_labels;
}

std::string build_reply(const std::string& query, const Reply& r) {
  const std::uint16_t id = static_cast<std::uint16_t>(
      ((static_cast<unsigned char>(query[0]) << 8) | static_cast<unsigned char>(query[1])) + r.id_delta);
  std::string question = query.substr(12);
  if (r.other_question) question[1] = static_cast<char>(question[1] ^ 0x20);  // one letter's case
  return be16(id) + std::string{static_cast<char>(r.flags_high), static_cast<char>(r.flags_low)} + be16(r.qdcount) +
         be16(r.ancount) + be16(0) + be16(0) + question + r.answers;
}

// A DNS server on address:53 that answers each query with the scripted replies.
class Responder {
 public:
  Responder(const char* address, std::vector<Reply> replies) : replies_(std::move(replies)) {
    fd_ = platform::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    ::inet_pton(AF_INET, address, &at.sin_addr);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      ADD_FAILURE() << "bind " << address << ":53: " << std::strerror(errno);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~Responder() {
    done_ = true;
    thread_.join();
  }
  int queries() const { return queries_; }
  // The address each query came from, in order.
  std::vector<std::string> senders() const {
    std::lock_guard lk(senders_m_);
    return senders_;
  }

 private:
  void serve() {
    while (!done_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buffer[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t got = ::recvfrom(fd_.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (got < 12) continue;
      ++queries_;
      {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        std::lock_guard lk(senders_m_);
        senders_.emplace_back(text);
      }
      const std::string query(buffer, static_cast<std::size_t>(got));
      for (const Reply& r : replies_) {
        if (r.delay.count() > 0) std::this_thread::sleep_for(r.delay);
        const std::string reply = build_reply(query, r);
        ::sendto(fd_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }
  platform::UniqueFd fd_{-1};
  std::vector<Reply> replies_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::atomic<int> queries_{0};
  mutable std::mutex senders_m_;
  std::vector<std::string> senders_;
};

PhysicalAdapter loopback_adapter(std::vector<net::IpAddress> dns) { return {ip("127.0.0.1"), std::move(dns), 0, ""}; }

class ProbePathNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::in_loopback_namespace()) GTEST_SKIP() << "no network namespace with only loopback could be made";
  }
  PhysicalPath path;
  // The light probes through this test's path.
  ProbeCores light() {
    ProbeCores cores;
    cores.physical_path = &path;
    return cores;
  }
};

Reply good(const char* address) { return Reply{.answers = a_record(address), .ancount = 1}; }

struct DnsCase {
  const char* name;
  std::vector<Reply> replies;
  PhysicalLookup::Kind kind;
  std::vector<const char*> addresses;
};

TEST_F(ProbePathNetTest, TheDnsClientTakesOnlyAWellFormedAnswerToItsOwnQuery) {
  Reply truncated = good("192.0.2.9");
  truncated.flags_high |= 0x02;
  Reply servfail = good("192.0.2.9");
  servfail.flags_low = 0x82;
  Reply nxdomain;
  nxdomain.flags_low = 0x83;
  Reply mismatch = good("192.0.2.9");
  mismatch.other_question = true;
  Reply two_questions = good("192.0.2.9");
  two_questions.qdcount = 2;
  Reply pointer_past_end;
  pointer_past_end.answers = std::string("\xC1\xFF", 2) + a_record("192.0.2.9").substr(2);
  pointer_past_end.ancount = 1;
  Reply cut_record = good("192.0.2.9");
  cut_record.answers.resize(cut_record.answers.size() - 2);
  Reply cname_chain;
  cname_chain.answers = cname_record(std::string("\x05" "alias\x04" "test\0", 12)) +
                        cname_record(std::string("\x06" "alias2\x04" "test\0", 13)) + a_record("192.0.2.20") +
                        a_record("192.0.2.21") + a_record("192.0.2.20");
  cname_chain.ancount = 5;
  Reply fake = good("198.18.0.7");
  Reply no_a;

  const std::vector<DnsCase> cases = {
      {"wrong id, then the right one", {Reply{.id_delta = 1, .answers = a_record("192.0.2.9"), .ancount = 1}, good("192.0.2.10")},
       PhysicalLookup::Kind::addresses, {"192.0.2.10"}},
      {"truncated, then a full answer", {truncated, good("192.0.2.11")}, PhysicalLookup::Kind::addresses, {"192.0.2.11"}},
      {"truncated only", {truncated}, PhysicalLookup::Kind::not_found, {}},
      {"SERVFAIL, then an answer", {servfail, good("192.0.2.12")}, PhysicalLookup::Kind::addresses, {"192.0.2.12"}},
      {"NXDOMAIN", {nxdomain}, PhysicalLookup::Kind::not_found, {}},
      {"another question, then ours", {mismatch, good("192.0.2.13")}, PhysicalLookup::Kind::addresses, {"192.0.2.13"}},
      {"two questions, then one", {two_questions, good("192.0.2.14")}, PhysicalLookup::Kind::addresses, {"192.0.2.14"}},
      {"a pointer past the end, then a good one", {pointer_past_end, good("192.0.2.15")},
       PhysicalLookup::Kind::addresses, {"192.0.2.15"}},
      {"a record cut short, then a good one", {cut_record, good("192.0.2.16")}, PhysicalLookup::Kind::addresses,
       {"192.0.2.16"}},
      {"a CNAME chain to two addresses, one repeated", {cname_chain}, PhysicalLookup::Kind::addresses,
       {"192.0.2.20", "192.0.2.21"}},
      {"only fake-IP addresses", {fake}, PhysicalLookup::Kind::only_fake_ip, {}},
      {"no address record", {no_a}, PhysicalLookup::Kind::not_found, {}},
  };
  int n = 0;
  for (const DnsCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Responder responder(kResolverAddress, c.replies);
    // A name of its own per case: nothing comes from the answer cache.
    const std::string host = "case" + std::to_string(n++) + ".probe.test";
    const PhysicalLookup got = path.resolve(host, loopback_adapter({ip(kResolverAddress)}));
    EXPECT_EQ(got.kind, c.kind);
    std::vector<net::IpAddress> want;
    for (const char* a : c.addresses) want.push_back(ip(a));
    EXPECT_EQ(got.addresses, want);
    EXPECT_EQ(responder.queries(), 1);
  }
}

// NXDOMAIN ends that server's try at once: a later answer of the same
// server is not waited for, and the next server is asked.
TEST_F(ProbePathNetTest, NxdomainEndsThatServersTryAtOnce) {
  Reply nxdomain;
  nxdomain.flags_low = 0x83;
  Reply late = good("192.0.2.30");
  late.delay = 200ms;
  const Responder first(kResolverAddress, {nxdomain, late});
  const Responder second(kSecondResolverAddress, {good("192.0.2.31")});
  const PhysicalLookup got =
      path.resolve("gone.probe.test", loopback_adapter({ip(kResolverAddress), ip(kSecondResolverAddress)}));
  ASSERT_EQ(got.kind, PhysicalLookup::Kind::addresses);
  EXPECT_EQ(got.addresses, std::vector<net::IpAddress>{ip("192.0.2.31")});
  EXPECT_EQ(second.queries(), 1);
}

TEST_F(ProbePathNetTest, AnswersAreCachedAndLiteralsAndOddNamesAskNoServer) {
  {
    const Responder responder(kResolverAddress, {good("192.0.2.40")});
    EXPECT_EQ(path.resolve("cached.probe.test", loopback_adapter({ip(kResolverAddress)})).addresses,
              std::vector<net::IpAddress>{ip("192.0.2.40")});
  }
  const Responder silent(kResolverAddress, {});
  const PhysicalAdapter adapter = loopback_adapter({ip(kResolverAddress)});
  EXPECT_EQ(path.resolve("cached.probe.test", adapter).addresses,
            std::vector<net::IpAddress>{ip("192.0.2.40")});
  EXPECT_EQ(path.resolve("203.0.113.7", adapter).addresses, std::vector<net::IpAddress>{ip("203.0.113.7")});
  EXPECT_EQ(path.resolve("198.18.0.5", adapter).kind, PhysicalLookup::Kind::only_fake_ip);
  // A 64-byte label, or a character outside the name rules: the system resolver only.
  EXPECT_EQ(path.resolve(std::string(64, 'a') + ".test", adapter).kind, PhysicalLookup::Kind::not_found);
  EXPECT_EQ(path.resolve("bad!name.test", adapter).kind, PhysicalLookup::Kind::not_found);
  EXPECT_EQ(silent.queries(), 0);
  // Dropping the path drops the answers too.
  path.invalidate();
  EXPECT_EQ(path.resolve("cached.probe.test", adapter).kind, PhysicalLookup::Kind::not_found);
  EXPECT_EQ(silent.queries(), 1);
}

// A TCP listener on a loopback address; `accept_none` leaves the backlog alone.
class Listener {
 public:
  explicit Listener(int family, const char* address) {
    fd_ = platform::UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage at{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&at);
      in->sin_family = AF_INET;
      ::inet_pton(AF_INET, address, &in->sin_addr);
      len = sizeof *in;
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&at);
      in6->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, address, &in6->sin6_addr);
      len = sizeof *in6;
    }
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&at), len), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd_.get(), 8), 0);
    EXPECT_EQ(::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&at), &len), 0);
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&at)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&at)->sin6_port);
  }
  std::uint16_t port() const { return port_; }
  // The IPv4 addresses of the connections waiting in the backlog, taken.
  std::vector<std::string> accept_pending() {
    std::vector<std::string> peers;
    for (;;) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return peers;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const platform::UniqueFd conn(::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC));
      if (!conn.valid()) return peers;
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      peers.emplace_back(text);
    }
  }

 private:
  platform::UniqueFd fd_{-1};
  std::uint16_t port_ = 0;
};

// A port on 127.0.0.1 that nobody listens on.
std::uint16_t refused_port() {
  const Listener gone(AF_INET, "127.0.0.1");
  return gone.port();
}

TEST_F(ProbePathNetTest, TheTcpProbeMeasuresAConnectAndNamesAFailure) {
  const Listener v4(AF_INET, "127.0.0.1");
  const Listener v6(AF_INET6, "::1");
  for (const char* host : {"127.0.0.1", " 127.0.0.1. "}) {
    const Result<std::uint64_t> got = path.tcp_probe(host, v4.port());
    ASSERT_TRUE(got) << host << ": " << got.error().message;
    EXPECT_GE(*got, 1u);
  }
  EXPECT_TRUE(path.tcp_probe("[::1]", v6.port()));
  // "localhost" tries 127.0.0.1 first, then ::1.
  EXPECT_TRUE(path.tcp_probe("LocalHost", v6.port()));
  EXPECT_TRUE(path.tcp_probe("localhost", v4.port()));
  const Result<std::uint64_t> refused = path.tcp_probe("127.0.0.1", refused_port());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("connect failed: ")) << refused.error().message;
  // No adapter here, so a name goes to the system resolver, which has nothing.
  EXPECT_FALSE(path.tcp_probe("nowhere.probe.test", v4.port()));
}

state::TovraServer server_at(std::string address, std::uint16_t port) {
  state::TovraServer s;
  s.id = "s";
  s.protocol = "vless";
  s.address = std::move(address);
  s.port = port;
  return s;
}

state::TovraSettings with_method(const char* method) {
  state::TovraSettings s = state::default_settings();
  s.ping_method = method;
  return s;
}

TEST_F(ProbePathNetTest, IcmpEchoesLoopbackAndFallsBackToTcpForIpv6) {
  const ProbeCores none = light();
  // Nothing listens at the port: only the echo can have answered.
  const Result<std::uint64_t> echoed = probe_server(server_at("127.0.0.1", refused_port()), with_method("icmp"), 200ms, none);
  ASSERT_TRUE(echoed) << echoed.error().message;
  EXPECT_GE(*echoed, 1u);
  // An IPv6 literal is not echoed; the TCP probe's answer stands.
  const Listener v6(AF_INET6, "::1");
  EXPECT_TRUE(probe_server(server_at("[::1]", v6.port()), with_method("icmp"), 1000ms, none));
  const Result<std::uint64_t> refused = probe_server(server_at("::1", refused_port()), with_method("icmp"), 1000ms, none);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("connect failed: ")) << refused.error().message;
}

TEST_F(ProbePathNetTest, TheHeadProbeTakesAnyAnswerFromAnyCertificateAndSendsNothingOfTheUsers) {
  const test::TestCertificates certs = test::make_test_certificates({"elsewhere.test"});
  test::HttpsServer server(certs, [](const test::SeenRequest&) {
    test::ScriptedResponse answer;
    answer.status = 503;
    answer.headers = {{"Location", "https://127.0.0.1:1/"}};
    return answer;
  });
  const ProbeCores none = light();
  const Result<std::uint64_t> got = probe_server(server_at("127.0.0.1", server.port()), with_method("http_head"), 2000ms, none);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_GE(*got, 1u);
  const std::vector<test::SeenRequest> seen = server.requests();
  ASSERT_EQ(seen.size(), 1u) << "no redirect is followed";
  EXPECT_EQ(seen[0].method, "HEAD");
  for (const char* forbidden : {"Cookie", "Authorization", "User-Agent", "Proxy-Authorization"}) {
    EXPECT_TRUE(seen[0].values(forbidden).empty()) << forbidden;
  }
  EXPECT_FALSE(probe_server(server_at("127.0.0.1", refused_port()), with_method("http_head"), 2000ms, none));
}

// A name the system's resolver never answers ends the HEAD probe at its
// limit, not at the resolver's.
TEST_F(ProbePathNetTest, AHeadProbeEndsAtItsLimitWhileTheResolverHangs) {
  std::string why_not;
  const std::unique_ptr<test::SilentResolver> resolver = test::SilentResolver::create(why_not);
  if (!resolver) GTEST_SKIP() << why_not;
  resolver->run([this] {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(probe_server(server_at("hangs.probe.test", 443), with_method("http_head"), 1000ms, light()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  });
}

// Connected in TUN mode, sing-box's auto_route rules send every packet into
// the tunnel's table, a socket bound to the adapter's address included (the
// table's /1 routes pass `suppress_prefixlength 0`), and the tunnel's own
// stack would answer any probe at once. Here a client namespace reaches its
// peer by a veth uplink (no device behind it) holding the default route,
// while a policy rule takes everything to a table whose routes end in a TUN
// link nothing reads. The light probes, their DNS query included, must still
// arrive at the peer from the uplink's address.
TEST_F(ProbePathNetTest, LightProbesLeaveByTheUplinkWhileATunnelsRulesTakeEverything) {
  std::string why_not;
  const std::unique_ptr<test::NetNamespace> client = test::NetNamespace::create(why_not);
  const std::unique_ptr<test::NetNamespace> peer = client ? test::NetNamespace::create(why_not) : nullptr;
  if (!peer) GTEST_SKIP() << why_not;
  ASSERT_TRUE(test::link_veth(*client, *peer, {"uplink0", "10.77.0.1/24", "uplink1", "10.77.0.2/24"}));
  for (const char* address : {"198.51.100.7/32", "198.51.100.53/32"}) {
    ASSERT_TRUE(peer->run({"ip", "address", "add", address, "dev", "lo"}));
  }
  for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
           {"ip", "route", "add", "default", "via", "10.77.0.2", "dev", "uplink0"},
           {"ip", "tuntap", "add", "dev", "tunsim0", "mode", "tun"},
           {"ip", "address", "add", "172.19.0.1/30", "dev", "tunsim0"},
           {"ip", "link", "set", "tunsim0", "up"},
           {"ip", "route", "add", "0.0.0.0/1", "dev", "tunsim0", "table", "2022"},
           {"ip", "route", "add", "128.0.0.0/1", "dev", "tunsim0", "table", "2022"},
           {"ip", "rule", "add", "pref", "9001", "lookup", "2022", "suppress_prefixlength", "0"},
       }) {
    ASSERT_TRUE(client->run(step));
  }
  const test::TempDir dir;
  const std::filesystem::path conf = dir / "resolv.conf";
  test::write_all(conf, "nameserver 198.51.100.53\noptions timeout:1 attempts:1\n");

  std::unique_ptr<Responder> dns;
  std::unique_ptr<Listener> server;
  std::uint16_t closed = 0;
  peer->inside([&] {
    dns = std::make_unique<Responder>("198.51.100.53", std::vector<Reply>{good("198.51.100.7")});
    server = std::make_unique<Listener>(AF_INET, "198.51.100.7");
    closed = Listener(AF_INET, "198.51.100.7").port();
  });

  client->inside([&] {
    // The resolver's configuration names the peer's DNS server, for this
    // thread alone.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    // The links as this namespace has them: a sysfs shows its mounter's.
    ASSERT_EQ(::mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr), 0) << std::strerror(errno);
    PhysicalPath uplink;
    const std::optional<PhysicalAdapter> adapter = uplink.find_adapter();
    ASSERT_TRUE(adapter) << "the veth uplink holding the default route is the physical adapter";
    EXPECT_EQ(adapter->name, "uplink0");
    EXPECT_EQ(adapter->address, ip("10.77.0.1"));

    const Result<std::uint64_t> reached = uplink.tcp_probe("server.uplink.test", server->port());
    EXPECT_TRUE(reached) << reached.error().message;
    // The peer's refusal, not the tunnel's stack accepting every port.
    const Result<std::uint64_t> refused = uplink.tcp_probe("server.uplink.test", closed);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("connect failed: Connection refused")) << refused.error().message;
    // Only an echo can answer at a closed port.
    ProbeCores cores;
    cores.physical_path = &uplink;
    EXPECT_TRUE(probe_server(server_at("server.uplink.test", closed), with_method("icmp"), 1000ms, cores));
  });
  EXPECT_EQ(dns->senders(), std::vector<std::string>{"10.77.0.1"}) << "one query, answered and cached";
  EXPECT_EQ(server->accept_pending(), std::vector<std::string>{"10.77.0.1"});
}

}  // namespace
}  // namespace tovra::runtime
