#pragma once
// Network interfaces as a test sets them, or a failure to read them; counts
// the reads, so a test can tell that nothing was asked.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
};

}  // namespace tovra::test
