#include "tests/support/wireguard_peer.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "common/text/hex.h"
#include "common/text/text.h"

namespace tovra::test {

using namespace std::chrono_literals;

WgKeyPair wg_key_pair(unsigned char seed) {
  unsigned char priv[32];
  std::memset(priv, seed, sizeof priv);
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, sizeof priv);
  unsigned char pub[32];
  std::size_t len = sizeof pub;
  EVP_PKEY_get_raw_public_key(key, pub, &len);
  EVP_PKEY_free(key);
  const std::string p(reinterpret_cast<char*>(priv), 32);
  const std::string q(reinterpret_cast<char*>(pub), 32);
  return {text::base64_encode(p), text::base64_encode(q), text::hex_lower(p), text::hex_lower(q)};
}

std::string wg_control(const std::string& name, const std::string& body) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = "/var/run/amneziawg/" + name + ".sock";
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  std::string reply;
  for (int i = 0; i < 100 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  const std::string request = body + "\n";
  if (::write(fd, request.data(), request.size()) > 0) {
    char buf[4096];
    while (reply.find("\n\n") == std::string::npos) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

std::string http_get(const std::string& ip, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    const std::string req = "GET / HTTP/1.0\r\n\r\n";
    if (::write(fd, req.data(), req.size()) > 0) {
      char buf[1024];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  const std::size_t body = reply.find("\r\n\r\n");
  return body == std::string::npos ? "" : reply.substr(body + 4);
}

std::unique_ptr<WireGuardPeer> WireGuardPeer::start(const NetNamespace& ns, Options o) {
  std::unique_ptr<WireGuardPeer> peer(new WireGuardPeer());
  platform::ProcessCommand engine;
  const std::vector<std::string> argv = ns.command({o.engine, "-f", o.interface});
  engine.program = argv[0];
  engine.args.assign(argv.begin() + 1, argv.end());
  auto started = platform::start_process(engine);
  EXPECT_TRUE(started) << started.error().message;
  if (!started) return nullptr;
  peer->engine_.emplace(std::move(*started));
  const std::string reply = wg_control(o.interface, "set=1\nprivate_key=" + o.keys.private_hex + "\nlisten_port=" +
                                                        std::to_string(o.listen_port) + "\n" + o.obfuscation + "public_key=" +
                                                        o.client_public_hex + "\nallowed_ip=" + o.client_allowed + "\n");
  EXPECT_NE(reply.find("errno=0"), std::string::npos) << reply;
  if (reply.find("errno=0") == std::string::npos) return nullptr;
  for (const std::vector<std::string>& step :
       {std::vector<std::string>{"ip", "address", "add", o.address, "dev", o.interface},
        std::vector<std::string>{"ip", "link", "set", o.interface, "up"},
        std::vector<std::string>{"ip", "address", "replace", o.behind, "dev", "lo"}}) {
    const testing::AssertionResult done = ns.run(step);
    EXPECT_TRUE(done);
    if (!done) return nullptr;
  }
  const std::uint16_t port = o.http_port;
  peer->listener_ = ns.inside([port] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::listen(fd, 8);
    return fd;
  });
  peer->server_ = std::thread([fd = peer->listener_] {
    for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0;) {
      char buf[1024];
      (void)::read(c, buf, sizeof buf);
      const std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(kThroughTheTunnel.size()) +
                                 "\r\n\r\n" + std::string(kThroughTheTunnel);
      (void)::write(c, answer.data(), answer.size());
      ::close(c);
    }
  });
  return peer;
}

WireGuardPeer::~WireGuardPeer() {
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  if (server_.joinable()) server_.join();
  if (listener_ >= 0) ::close(listener_);
  if (engine_) {
    // Asked first, so that the engine removes its control socket.
    if (engine_->ask_to_end()) (void)engine_->wait_for(2s);
    engine_->kill_tree();
  }
}

std::unique_ptr<UdpCapture> UdpCapture::start(const NetNamespace& ns, const std::string& interface,
                                              std::uint16_t port) {
  std::unique_ptr<UdpCapture> capture(new UdpCapture());
  capture->port_ = port;
  capture->fd_ = ns.inside([&interface] {
    const int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (fd < 0) return -1;
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_IP);
    at.sll_ifindex = static_cast<int>(::if_nametoindex(interface.c_str()));
    if (at.sll_ifindex == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  });
  EXPECT_GE(capture->fd_, 0) << "no packet socket on " << interface;
  if (capture->fd_ < 0) return nullptr;
  capture->reader_ = std::thread([c = capture.get()] {
    unsigned char buf[65536];
    while (!c->stopping_.load()) {
      pollfd p{c->fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(c->fd_, buf, sizeof buf, 0);
      if (n < static_cast<ssize_t>(sizeof(iphdr))) continue;
      const auto* ip = reinterpret_cast<const iphdr*>(buf);
      const std::size_t header = static_cast<std::size_t>(ip->ihl) * 4;
      if (ip->protocol != IPPROTO_UDP || static_cast<std::size_t>(n) < header + sizeof(udphdr)) continue;
      const auto* udp = reinterpret_cast<const udphdr*>(buf + header);
      if (ntohs(udp->source) != c->port_ && ntohs(udp->dest) != c->port_) continue;
      const std::size_t start = header + sizeof(udphdr);
      c->payloads_.emplace_back(reinterpret_cast<const char*>(buf + start), static_cast<std::size_t>(n) - start);
    }
  });
  return capture;
}

std::vector<std::string> UdpCapture::stop() {
  stopping_.store(true);
  if (reader_.joinable()) reader_.join();
  return payloads_;
}

UdpCapture::~UdpCapture() {
  (void)stop();
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tovra::test
