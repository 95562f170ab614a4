/*
 * Provides a UDP echo server that tells each sender the address it was seen from, and two clients
 * for it: one sending directly, one through a SOCKS5 proxy's UDP association. The server runs on a
 * thread of its own, started by the constructor and ended through an eventfd by the destructor.
 * Both clients share one resend loop, since datagrams may be lost, and differ in how they unwrap
 * what comes back. Comparing the reply with answer() shows which address the datagram left from.
 */
#include "tests/coreconfig/e2e/udp_echo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <utility>

namespace tovra::test::e2e {
namespace {

// Together these bound an exchange: five sends with a wait of up to one second each, so about 5 s
// before it gives up.
constexpr int kTries = 5;
constexpr int kWaitMs = 1000;

sockaddr_in ipv4(const std::string& address, std::uint16_t port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
  return at;
}

std::string text_of(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

// One datagram within `ms`, or none.
std::optional<std::string> receive(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  // A timeout gives 0 and an error -1; both count as no datagram.
  if (::poll(&p, 1, ms) != 1) return std::nullopt;
  std::array<char, 2048> buffer{};
  const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
  if (n < 0) return std::nullopt;
  // An empty datagram is a valid one and gives an empty string, which differs from no result.
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

// Sends `datagram` to `to` from `fd` and waits for an answer, up to kTries
// times; `unwrap` turns a datagram into the answer (none: not one).
template <class Unwrap>
std::optional<std::string> exchange(int fd, const sockaddr_in& to, const std::string& datagram, Unwrap unwrap) {
  // A datagram that `unwrap` rejects uses up the try, and the next round sends again. Resending
  // means the receiver may see the same datagram more than once, and a late answer to an earlier
  // send is accepted. A failed send ends the exchange at once.
  for (int i = 0; i < kTries; ++i) {
    if (::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
      return std::nullopt;
    }
    if (auto got = receive(fd, kWaitMs)) {
      if (auto answer = unwrap(*got)) return answer;
    }
  }
  return std::nullopt;
}

bool read_exact(int fd, char* out, std::size_t size) {
  // TCP may deliver a message in pieces: a 10-byte reply arriving as 4 and 6 bytes takes two
  // rounds. Each piece has its own 5 s limit, and a connection closed early returns false.
  while (size > 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    const ssize_t n = ::recv(fd, out, size, 0);
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

UdpEcho::UdpEcho(std::string address) : address_(std::move(address)) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Port 0 lets the kernel choose a free port, which getsockname writes back into `at`. If any
  // step fails, the object keeps no socket and starts no thread.
  sockaddr_in at = ipv4(address_, 0);
  socklen_t size = sizeof at;
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&at), &size) != 0) {
    return;
  }
  fd_ = std::move(fd);
  port_ = ntohs(at.sin_port);
  stop_fd_ = platform::UniqueFd(::eventfd(0, EFD_CLOEXEC));
  // Started last, because serve() reads both descriptors from its first round.
  thread_ = std::thread([this] { serve(); });
}

UdpEcho::~UdpEcho() {
  // There is no thread when the constructor could not bind. Otherwise the write makes the eventfd
  // readable, which wakes the poll in serve(), and the join keeps the descriptors open until the
  // thread is done with them.
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(stop_fd_.get(), &one, sizeof one);
    thread_.join();
  }
}

std::string UdpEcho::answer(const std::string& payload, const std::string& peer) { return payload + " from " + peer; }

void UdpEcho::serve() {
  std::array<char, 2048> buffer{};
  for (;;) {
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
    // Waits without a limit, so the eventfd is what ends an idle server. It is checked before the
    // datagram, so a stop wins over one still waiting.
    if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) return;
    sockaddr_in from{};
    socklen_t size = sizeof from;
    const ssize_t n = ::recvfrom(fd_.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
    if (n < 0) continue;
    const std::string reply = answer(std::string(buffer.data(), static_cast<std::size_t>(n)), text_of(from.sin_addr));
    (void)::sendto(fd_.get(), reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from), size);
  }
}

std::optional<std::string> udp_exchange(const std::string& address, std::uint16_t port, const std::string& payload) {
  const platform::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::nullopt;
  return exchange(fd.get(), ipv4(address, port), payload,
                  [](const std::string& got) { return std::optional<std::string>(got); });
}

std::optional<std::string> socks5_udp_exchange(std::uint16_t proxy_port, const std::string& address,
                                               std::uint16_t port, const std::string& payload, std::string& error) {
  // The association lasts as long as this TCP connection, so the connection must stay open until
  // the exchange below is over.
  const platform::UniqueFd control(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in proxy = ipv4("127.0.0.1", proxy_port);
  if (!control.valid() || ::connect(control.get(), reinterpret_cast<const sockaddr*>(&proxy), sizeof proxy) != 0) {
    error = std::string("cannot reach the proxy: ") + std::strerror(errno);
    return std::nullopt;
  }
  // The datagrams' own socket first: its address is what the association
  // declares, as RFC 1928 asks of a client that knows it.
  const platform::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in own = ipv4("127.0.0.1", 0);
  socklen_t own_size = sizeof own;
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&own), sizeof own) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&own), &own_size) != 0) {
    error = std::string("cannot bind the datagrams' socket: ") + std::strerror(errno);
    return std::nullopt;
  }
  // Version 5, one method offered, and 0 for no authentication. The request after it is version 5,
  // command 3 (UDP ASSOCIATE), a reserved zero and address type 1 (IPv4).
  const char greeting[] = {5, 1, 0};
  std::string associate{5, 3, 0, 1};
  // The socket address already holds both fields in network byte order, so the bytes are copied as
  // they are.
  associate.append(reinterpret_cast<const char*>(&own.sin_addr), 4);
  associate.append(reinterpret_cast<const char*>(&own.sin_port), 2);
  char method[2] = {};
  char reply[10] = {};
  // Each step runs only if the one before it succeeded. The second reply byte must be 0 both
  // times: method accepted, then request granted. Address type 1 is required because the 10 bytes
  // read fit an IPv4 reply: 4 of header, 4 of address, 2 of port.
  if (::send(control.get(), greeting, sizeof greeting, MSG_NOSIGNAL) != sizeof greeting ||
      !read_exact(control.get(), method, sizeof method) || method[1] != 0 ||
      ::send(control.get(), associate.data(), associate.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(associate.size()) ||
      !read_exact(control.get(), reply, sizeof reply) || reply[1] != 0 || reply[3] != 1) {
    error = "the proxy refused the UDP association";
    return std::nullopt;
  }
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  std::memcpy(&relay.sin_addr, reply + 4, 4);
  std::memcpy(&relay.sin_port, reply + 8, 2);
  const sockaddr_in target = ipv4(address, port);
  // Two reserved bytes, fragment number 0 and address type 1. With address and port the header is
  // 10 bytes, so a 4-byte payload travels as 14.
  std::string datagram{0, 0, 0, 1};
  datagram.append(reinterpret_cast<const char*>(&target.sin_addr), 4);
  datagram.append(reinterpret_cast<const char*>(&target.sin_port), 2);
  datagram += payload;
  auto answer = exchange(fd.get(), relay, datagram, [](const std::string& got) -> std::optional<std::string> {
    // RSV RSV FRAG, then an IPv4 address and port before the payload.
    if (got.size() < 10 || got[3] != 1) return std::nullopt;
    // A datagram of exactly 10 bytes gives an empty payload, which still counts as an answer.
    return got.substr(10);
  });
  if (!answer) error = "no answer came through the UDP association";
  return answer;
}

}  // namespace tovra::test::e2e
