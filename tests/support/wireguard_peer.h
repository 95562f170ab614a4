#pragma once
// A WireGuard / AmneziaWG peer for tests of the tunnel (Linux, root): the
// userspace AmneziaWG engine (the one the helper runs) in a network namespace of the test's own, configured through its
// control socket, with an HTTP server on every address of that namespace
// that answers "through the tunnel". Also fixed key pairs and a plain HTTP
// GET from the calling thread's namespace.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "tests/support/net_namespace.h"

namespace tovra::test {

struct WgKeyPair {
  std::string private_b64;
  std::string public_b64;
  std::string private_hex;
  std::string public_hex;
};
// The X25519 pair whose private key is 32 bytes of `seed`.
WgKeyPair wg_key_pair(unsigned char seed);

// One request on the engine's control socket for interface `name` (tried
// for up to 2 s while the socket appears); the engine's answer.
std::string wg_control(const std::string& name, const std::string& body);

// One GET over TCP from the calling thread's namespace; the body, or "" on
// any failure (2 s at most).
std::string http_get(const std::string& ip, std::uint16_t port);

// The body every request to the peer's HTTP server gets.
inline constexpr std::string_view kThroughTheTunnel = "through the tunnel";

class WireGuardPeer {
 public:
  struct Options {
    std::string engine;     // the amneziawg-go program
    std::string interface;  // the peer's interface name
    WgKeyPair keys;         // the peer's own
    std::string client_public_hex;
    std::string client_allowed;  // "10.99.0.2/32"
    std::string address;         // the peer's tunnel address, "10.99.0.1/24"
    std::uint16_t listen_port = 51820;
    // An address on the namespace's loopback that only the tunnel reaches.
    std::string behind = "192.0.2.80/32";
    std::uint16_t http_port = 8080;
    // The engine's AmneziaWG lines ("jc=4\nh1=100-200\n"); empty: plain
    // WireGuard.
    std::string obfuscation;
  };
  // The engine up in `ns` with its interface, addresses and the HTTP
  // server; null after a failed assertion (the test's failure says why).
  static std::unique_ptr<WireGuardPeer> start(const NetNamespace& ns, Options options);
  ~WireGuardPeer();
  WireGuardPeer(const WireGuardPeer&) = delete;
  WireGuardPeer& operator=(const WireGuardPeer&) = delete;

 private:
  WireGuardPeer() = default;
  std::optional<platform::ChildProcess> engine_;
  int listener_ = -1;
  std::thread server_;
};

// The UDP datagrams to and from one port on an interface of a namespace, as
// the wire carries them (a packet socket bound to the interface), from start
// to stop.
class UdpCapture {
 public:
  // Null after a failed assertion.
  static std::unique_ptr<UdpCapture> start(const NetNamespace& ns, const std::string& interface, std::uint16_t port);
  ~UdpCapture();
  UdpCapture(const UdpCapture&) = delete;
  UdpCapture& operator=(const UdpCapture&) = delete;
  // Ends the capture; the datagrams' UDP payloads in the order seen.
  std::vector<std::string> stop();

 private:
  UdpCapture() = default;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::vector<std::string> payloads_;
  std::thread reader_;
};

}  // namespace tovra::test
