#pragma once
// Network interfaces as a test sets them, or a failure to read them; counts
// the reads, so a test can tell that nothing was asked.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/messages.h"
#include "platform/network_interfaces.h"

namespace tovra::test {

class FakeNetworkInterfaces : public platform::NetworkInterfaces {
 public:
  std::vector<platform::NetworkInterface> interfaces;
  std::vector<platform::DefaultRouteInterfaceSnapshot> routes;
  // When set, every read fails with it.
  std::optional<std::string> failure;
  // What every route question answers.
  platform::InterfaceRoute route = platform::InterfaceRoute::inside;
  int reads = 0;

  Result<std::vector<platform::NetworkInterface>> list() override {
    ++reads;
    if (failure) return fail(*failure);
    return interfaces;
  }
  Result<std::vector<platform::DefaultRouteInterfaceSnapshot>> default_routes() override {
    ++reads;
    if (failure) return fail(*failure);
    return routes;
  }
  platform::InterfaceRoute connection_route(std::string_view, const net::IpAddress&, const net::IpAddress&) override {
    ++reads;
    return route;
  }
  // The addresses and routes of each named interface; a name not listed has
  // no interface. `table_failure`: the tables cannot be read.
  std::map<std::string, std::vector<net::IpAddress>, std::less<>> addresses;
  std::map<std::string, std::vector<net::IpPrefix>, std::less<>> interface_route_table;
  std::optional<std::string> table_failure;
  // Called before each address read (a test brings an interface up late).
  std::function<void()> before_address_read;
  Result<std::vector<net::IpAddress>> interface_addresses(std::string_view alias) override {
    ++reads;
    if (before_address_read) before_address_read();
    const auto it = addresses.find(alias);
    if (it == addresses.end()) return fail(std::string(platform::msg::kInterfaceMissing));
    if (table_failure) return fail(*table_failure);
    return it->second;
  }
  Result<std::vector<net::IpPrefix>> interface_routes(std::string_view alias) override {
    ++reads;
    if (addresses.find(alias) == addresses.end()) return fail(std::string(platform::msg::kInterfaceMissing));
    if (table_failure) return fail(*table_failure);
    const auto it = interface_route_table.find(alias);
    return it == interface_route_table.end() ? std::vector<net::IpPrefix>{} : it->second;
  }
  // The machine's LAN.
  std::vector<net::OnLinkNetwork> on_link;
  Result<std::vector<net::OnLinkNetwork>> on_link_networks() override {
    ++reads;
    if (table_failure) return fail(*table_failure);
    return on_link;
  }
};

}  // namespace tovra::test
