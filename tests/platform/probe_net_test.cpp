// The probes' network calls of the platform layer on loopback (on Windows
// under Wine too): the adapter list, a UDP exchange from a bound socket,
// TCP connects that connect, are refused or cannot bind their source, and
// one ICMP echo.

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/loopback_tcp.h"
#include "platform/probe_net.h"

namespace tovra::platform {
namespace {

using namespace std::chrono_literals;

#ifdef _WIN32
using Native = SOCKET;
void close_native(Native s) { ::closesocket(s); }
struct WinsockUp {
  WinsockUp() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
};
#else
using Native = int;
void close_native(Native s) { ::close(s); }
struct WinsockUp {};
#endif

// A socket of the test's own on 127.0.0.1 at a port the system picks.
class TestSocket {
 public:
  explicit TestSocket(int type) {
    [[maybe_unused]] static WinsockUp up;
    s_ = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(::listen(s_, 4), 0);
    }
    EXPECT_EQ(::getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  ~TestSocket() { close_native(s_); }
  std::uint16_t port() const { return port_; }
  // Receives one datagram and sends `answer` back to its sender.
  std::string answer(const std::string& answer) {
    char buffer[256];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const auto got = ::recvfrom(s_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (got <= 0) return {};
    ::sendto(s_, answer.data(), static_cast<int>(answer.size()), 0, reinterpret_cast<sockaddr*>(&from), len);
    return std::string(buffer, static_cast<std::size_t>(got));
  }

 private:
  Native s_;
  std::uint16_t port_ = 0;
};

const net::IpAddress kLoopback = net::IpAddress::v4(0x7F000001);

TEST(ProbeNetTest, TheAdaptersCanBeListed) {
  const auto adapters = list_adapters();
  ASSERT_TRUE(adapters) << adapters.error().message;
  for (const AdapterRecord& a : *adapters) {
    for (const net::IpAddress& address : a.ipv4_unicast) EXPECT_TRUE(address.is_v4()) << a.name;
    for (const net::IpAddress& address : a.ipv4_dns) EXPECT_TRUE(address.is_v4()) << a.name;
  }
}

TEST(ProbeNetTest, AUdpSocketBoundToLoopbackExchangesADatagram) {
  TestSocket server(SOCK_DGRAM);
  auto socket = UdpSocket::bind(kLoopback);
  ASSERT_TRUE(socket) << socket.error().message;
  ASSERT_TRUE(socket->connect(kLoopback, server.port()));
  ASSERT_TRUE(socket->send("question"));
  EXPECT_EQ(server.answer("answer"), "question");
  const auto got = socket->receive(1232, 2000ms);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, "answer");
  // Nothing more comes: the wait ends with nothing.
  const auto none = socket->receive(1232, 100ms);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(ProbeNetTest, ATcpConnectConnectsIsRefusedOrCannotBindItsSource) {
  const TestSocket listener(SOCK_STREAM);
  EXPECT_TRUE(probe_tcp_connect(kLoopback, listener.port(), std::nullopt, 2000ms));
  EXPECT_TRUE(probe_tcp_connect(kLoopback, listener.port(), kLoopback, 2000ms));

  const std::uint16_t closed = *pick_free_loopback_port();
  const auto refused = probe_tcp_connect(kLoopback, closed, kLoopback, 2000ms);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().setup);
  EXPECT_TRUE(refused.error().text.starts_with("connect failed: ")) << refused.error().text;

  // An address this machine does not hold cannot be the source.
  const auto unbound = probe_tcp_connect(kLoopback, listener.port(), *net::parse_ipv4("192.0.2.77"), 2000ms);
  ASSERT_FALSE(unbound);
  EXPECT_TRUE(unbound.error().setup) << unbound.error().text;
#ifndef _WIN32
  // Wine lets a UDP socket bind any address; Windows and Linux refuse.
  EXPECT_FALSE(UdpSocket::bind(*net::parse_ipv4("192.0.2.77")));
#endif
}

// Why this process may open no ICMP echo socket, read from Linux's own files
// (under Wine through drive Z:): unprivileged echo sockets are for the groups
// in net.ipv4.ping_group_range, and Wine as a user has no raw socket. Empty
// where the files are not there (Windows itself) or the process may send.
std::string unprivileged_echo_refused() {
#ifdef _WIN32
  const std::string root = "Z:";
#else
  const std::string root;
  if (::geteuid() == 0) return {};  // root falls back to a raw socket
#endif
  std::ifstream range_file(root + "/proc/sys/net/ipv4/ping_group_range");
  std::ifstream status_file(root + "/proc/self/status");
  long low = 0, high = 0;
  if (!(range_file >> low >> high) || !status_file) return {};
  std::vector<long> groups;
  for (std::string line; std::getline(status_file, line);) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key != "Gid:" && key != "Groups:") continue;
    for (long g; fields >> g;) groups.push_back(g);
  }
  for (const long g : groups) {
    if (g >= low && g <= high) return {};
  }
  return "net.ipv4.ping_group_range is \"" + std::to_string(low) + " " + std::to_string(high) +
         "\", which admits none of this process's groups to unprivileged ICMP";
}

TEST(ProbeNetTest, LoopbackAnswersAnEcho) {
  const auto rtt = icmp_echo(kLoopback, net::IpAddress::v4(0), 2000ms);
  if (!rtt) {
    const std::string refused = unprivileged_echo_refused();
    if (!refused.empty()) GTEST_SKIP() << refused << " (" << rtt.error().message << ")";
  }
  ASSERT_TRUE(rtt) << rtt.error().message;
  EXPECT_LT(*rtt, 2000u);
}

}  // namespace
}  // namespace tovra::platform
