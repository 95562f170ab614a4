#pragma once
// The machine's network interfaces, which of them hold a default route, and
// whether a connection ran over a given one, as the operating system reports
// them (netlink on Linux, IP Helper on Windows).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/ip_address.h"
#include "common/net/ip_prefix.h"
#include "common/net/on_link_network.h"
#include "common/result.h"

namespace tovra::platform {

struct NetworkInterface {
  std::uint32_t index = 0;
  // The interface's name (Windows: its alias).
  std::string name;
  // What kind of adapter it is: Windows' interface description; on Linux the
  // link kind ("tun", "wireguard", "veth", "dummy", ...), empty for a
  // physical device.
  std::string description;
  bool up = false;
  bool operator==(const NetworkInterface&) const = default;
};

// One interface that holds a default route (0.0.0.0/0 or ::/0, in any
// routing table): its name and description as above; the description is
// empty when the system has no adapter for the route's interface.
struct DefaultRouteInterfaceSnapshot {
  std::string alias;
  std::string description;
  bool operator==(const DefaultRouteInterfaceSnapshot&) const = default;
};

// How a connection's two ends stand to one named interface.
enum class InterfaceRoute : std::uint8_t {
  // No interface has that name.
  unavailable,
  // The local end is a unicast address of the interface and the system's
  // best route to the remote end leaves through that same interface.
  inside,
  // Anything else, a query of the system that failed included: the route
  // could not be shown to be the interface's.
  outside,
};

class NetworkInterfaces {
 public:
  virtual ~NetworkInterfaces() = default;
  // Every interface, in the system's order.
  virtual Result<std::vector<NetworkInterface>> list() = 0;
  // One entry per default route, in the system's order: an interface with an
  // IPv4 and an IPv6 default route is there twice.
  virtual Result<std::vector<DefaultRouteInterfaceSnapshot>> default_routes() = 0;
  // Whether a connection from `local` to `remote` went over the interface
  // named `alias` (Windows: ConvertInterfaceAliasToLuid,
  // GetUnicastIpAddressEntry, GetBestInterfaceEx; Linux: the link of that
  // name, its addresses and the kernel's route for `remote`).
  virtual InterfaceRoute connection_route(std::string_view alias, const net::IpAddress& local,
                                          const net::IpAddress& remote) = 0;
  // The unicast addresses of the interface named `alias` (both families),
  // and the destinations of the routes that leave through it (every routing
  // table, both families). A missing interface fails with
  // msg::kInterfaceMissing (platform/messages.h); a failed read of the
  // system's tables with its text.
  virtual Result<std::vector<net::IpAddress>> interface_addresses(std::string_view alias);
  virtual Result<std::vector<net::IpPrefix>> interface_routes(std::string_view alias);
  // Every network routed directly on an interface (Linux: the main table's
  // unicast routes without a gateway; Windows: the routes whose next hop is
  // unspecified). Default routes are left out, and so are the loopback
  // interface's and tunnels' (Linux: tun and WireGuard links; Windows:
  // virtual and tunnel adapters such as Wintun's): those are no LAN.
  virtual Result<std::vector<net::OnLinkNetwork>> on_link_networks();
};

// The system's own, for the network namespace of the calling thread on Linux.
std::unique_ptr<NetworkInterfaces> make_network_interfaces();

}  // namespace tovra::platform
