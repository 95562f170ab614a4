#pragma once
// The machine's own addresses, which connections through the LAN listener
// must never reach: every address of every interface, read at each start
// (an address the list leaves out would be open to the network).

#include <vector>

#include "common/net/ip_address.h"
#include "common/result.h"
#include "platform/network_interfaces.h"

namespace tovra::runtime {

// Each address once, in the system's order. A read that fails (the list or
// any one interface's addresses) fails with the start's refusal text.
Result<std::vector<net::IpAddress>> read_own_addresses(platform::NetworkInterfaces& interfaces);

}  // namespace tovra::runtime
