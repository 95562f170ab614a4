// The namespace helper for real: a namespace has only loopback and no route
// out, and a veth pair carries a TCP exchange to a server in a second one.

#include "tests/support/net_namespace.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace tovra::test {
namespace {

sockaddr_in address(const char* ip, std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &to.sin_addr);
  return to;
}

// connect()'s errno, 0 when it connected.
int connect_error(int fd, const sockaddr_in& to) {
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 ? 0 : errno;
}

TEST(NetNamespace, OnlyLoopbackThenAVethPairToAServerInASecondNamespace) {
  std::string why_not;
  const auto client = NetNamespace::create(why_not);
  const auto server = client ? NetNamespace::create(why_not) : nullptr;
  if (!client || !server) GTEST_SKIP() << why_not;

  // No route out: an outside address is unreachable at once, nothing sent.
  const int unreachable = client->inside([] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int error = connect_error(fd, address("192.0.2.1", 80));
    ::close(fd);
    return error;
  });
  EXPECT_EQ(unreachable, ENETUNREACH);
  EXPECT_TRUE(client->run({"ip", "-o", "link", "show", "lo", "up"}));

  ASSERT_TRUE(link_veth(*client, *server, {"tvc0", "10.206.0.1/24", "tvs0", "10.206.0.2/24"}));
  // A socket stays in the namespace it was made in, whichever thread uses it.
  const int listener = server->inside([] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in at = address("10.206.0.2", 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 1) != 0) return -1;
    return fd;
  });
  ASSERT_GE(listener, 0);
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &size), 0);

  std::string received;
  std::thread serving([&] {
    const int peer = ::accept(listener, nullptr, nullptr);
    if (peer < 0) return;
    char buffer[16];
    const ssize_t n = ::read(peer, buffer, sizeof buffer);
    if (n > 0) received.assign(buffer, static_cast<std::size_t>(n));
    ::close(peer);
  });
  const int connected = client->inside([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int error = connect_error(fd, address("10.206.0.2", ntohs(bound.sin_port)));
    if (error == 0 && ::write(fd, "hello", 5) != 5) return -1;
    ::close(fd);
    return error;
  });
  if (connected != 0) ::shutdown(listener, SHUT_RDWR);  // lets accept return
  serving.join();
  ::close(listener);
  EXPECT_EQ(connected, 0);
  EXPECT_EQ(received, "hello");
}

}  // namespace
}  // namespace tovra::test
