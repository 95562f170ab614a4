#pragma once
// Our addresses in IP Helper's SOCKADDR_INET and back. Include after
// <winsock2.h> and <ws2ipdef.h>.

#include <cstring>
#include <optional>

#include "common/net/ip_address.h"

namespace tovra::platform::win {

inline SOCKADDR_INET socket_address(const net::IpAddress& address) {
  SOCKADDR_INET out{};
  if (address.is_v4()) {
    out.Ipv4.sin_family = AF_INET;
    std::memcpy(&out.Ipv4.sin_addr, address.bytes.data(), 4);
  } else {
    out.Ipv6.sin6_family = AF_INET6;
    std::memcpy(&out.Ipv6.sin6_addr, address.bytes.data(), 16);
  }
  return out;
}

// Absent for a family other than the two.
inline std::optional<net::IpAddress> address_of(const SOCKADDR_INET& address) {
  net::IpAddress out;
  if (address.si_family == AF_INET) {
    std::memcpy(out.bytes.data(), &address.Ipv4.sin_addr, 4);
    return out;
  }
  if (address.si_family == AF_INET6) {
    out.family = net::IpFamily::v6;
    std::memcpy(out.bytes.data(), &address.Ipv6.sin6_addr, 16);
    return out;
  }
  return std::nullopt;
}

}  // namespace tovra::platform::win
