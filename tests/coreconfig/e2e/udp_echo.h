#pragma once
// UDP at the far end of the end-to-end runs: an echo that answers each
// datagram with its payload and the address it came from (which tells
// whether it left through the test server's exit), and the two ways an
// application sends one: straight to the echo, or through a SOCKS5 proxy's
// UDP association.

#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "platform/posix/unique_fd.h"

namespace tovra::test::e2e {

class UdpEcho {
 public:
  // Bound to address:(a free port), answering on a thread of its own.
  explicit UdpEcho(std::string address);
  ~UdpEcho();
  UdpEcho(const UdpEcho&) = delete;
  UdpEcho& operator=(const UdpEcho&) = delete;

  bool bound() const { return fd_.valid(); }
  const std::string& address() const { return address_; }
  std::uint16_t port() const { return port_; }
  // What the echo answers to `payload` sent from `peer`.
  static std::string answer(const std::string& payload, const std::string& peer);

 private:
  void serve();

  std::string address_;
  platform::UniqueFd fd_;
  platform::UniqueFd stop_fd_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// The first answer to `payload` sent to address:port from the calling
// thread's namespace, sent again each second, five times at most; none when
// nothing came back.
std::optional<std::string> udp_exchange(const std::string& address, std::uint16_t port, const std::string& payload);

// The same through the SOCKS5 proxy on 127.0.0.1:proxy_port (no
// authentication), by a UDP association that declares the address the
// datagrams come from. Why it failed in `error`.
std::optional<std::string> socks5_udp_exchange(std::uint16_t proxy_port, const std::string& address,
                                               std::uint16_t port, const std::string& payload, std::string& error);

}  // namespace tovra::test::e2e
