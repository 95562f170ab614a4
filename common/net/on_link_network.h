#pragma once
// A network the machine reaches directly on one of its own interfaces (its
// LAN): a route without a gateway, and the interface it leaves by.

#include <string>

#include "common/net/ip_prefix.h"

namespace tovra::net {

struct OnLinkNetwork {
  IpPrefix network;
  std::string interface_name;
  bool operator==(const OnLinkNetwork&) const = default;
};

}  // namespace tovra::net
