#pragma once
// Network interfaces as a test sets them, or a failure to read them; counts
// the reads, so a test can tell that nothing was asked.

#include <optional>
#include <string>
#include <vector>

#include "platform/network_interfaces.h"

namespace tovra::test {

class FakeNetworkInterfaces : public platform::NetworkInterfaces {
 public:
  std::vector<platform::NetworkInterface> interfaces;
  std::vector<platform::DefaultRouteInterfaceSnapshot> routes;
  // When set, every read fails with it.
  std::optional<std::string> failure;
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
};

}  // namespace tovra::test
