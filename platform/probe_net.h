#pragma once
// What the server probes need of the network beside HTTP: the machine's
// adapters as the system reports them (IP Helper on Windows; the links,
// default routes and resolver configuration on Linux), UDP sockets bound to
// one local address, TCP connects from a chosen source with a limit, and one
// ICMP echo. Blocking calls with explicit limits. OS-free.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/ip_address.h"
#include "common/result.h"

namespace tovra::platform {

enum class AdapterKind : std::uint8_t { ethernet, wireless, mobile_broadband, other };

// One adapter as listed; the probes choose among them.
struct AdapterRecord {
  std::string name;
  bool up = false;
  AdapterKind kind = AdapterKind::other;
  bool has_ipv4_gateway = false;
  // Its IPv4 unicast addresses and IPv4 DNS servers, in the system's order.
  std::vector<net::IpAddress> ipv4_unicast;
  std::vector<net::IpAddress> ipv4_dns;
  // Windows: Ipv4Metric; Linux: the metric of its IPv4 default route.
  std::uint32_t ipv4_metric = 0;
};

// Every adapter. Windows: GetAdaptersAddresses with gateways included.
// Linux: the links and their IPv4 addresses, the kind from the link's type
// (an Ethernet-type link is ethernet whether a device is behind it or it is
// a veth, bridge, bond or VLAN uplink; a TUN/TAP link, loopback and other
// types are other), the IPv4 default routes for gateway and metric, and the
// resolver's configured IPv4 name servers (Linux keeps no DNS servers per
// link) for each. Error: the system's text.
Result<std::vector<AdapterRecord>> list_adapters();

// The probes' sockets bound to a local address may name the adapter's
// interface as well (`device`, empty: none). On Linux the socket is then tied
// to that interface (SO_BINDTODEVICE), so it leaves by it even while a
// tunnel's policy rules send every other packet, the bound source's included,
// into the tunnel's table. Windows routes a bound source by its adapter
// already and ignores it.

// One UDP socket bound to a local IPv4 address; closed on destruction.
class UdpSocket {
 public:
  // Bound to local:0 (and to `device`). Error: the system's text.
  static Result<UdpSocket> bind(const net::IpAddress& local, std::string_view device = {});
  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  Status connect(const net::IpAddress& remote, std::uint16_t port);
  Status send(std::string_view datagram);
  // One datagram of at most `max_size` bytes; none when `limit` passed
  // first. Error: the system's text.
  Result<std::optional<std::string>> receive(std::size_t max_size, std::chrono::milliseconds limit);

 private:
  explicit UdpSocket(std::intptr_t native) : native_(native) {}
  void close();
  std::intptr_t native_ = -1;
};

// Why a probe connect did not connect: the socket could not be prepared
// (made, bound to the source, switched to non-blocking; `setup`), or the
// connect itself failed ("connect failed: {}", "connect timed out").
struct ProbeConnectFailure {
  bool setup = false;
  std::string text;
};

// A TCP connect to remote:port, from `source` (port 0, and `device`) when
// given, waited for up to `limit`; the socket is closed again at once.
std::expected<void, ProbeConnectFailure> probe_tcp_connect(const net::IpAddress& remote, std::uint16_t port,
                                                           const std::optional<net::IpAddress>& source,
                                                           std::chrono::milliseconds limit,
                                                           std::string_view device = {});

// One ICMP echo (32 bytes of 'p') to an IPv4 destination from `source`
// (0.0.0.0: the system's choice) and `device`, waited for up to `limit`;
// the round trip in milliseconds. Windows: IcmpCreateFile and
// IcmpSendEcho2Ex. Linux: an unprivileged ICMP datagram socket, or a raw one
// where only that is allowed. Error: why no reply came.
Result<std::uint32_t> icmp_echo(const net::IpAddress& destination, const net::IpAddress& source,
                                std::chrono::milliseconds limit, std::string_view device = {});

}  // namespace tovra::platform
