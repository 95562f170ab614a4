#pragma once
// The username and password of the SOCKS5 hop between sing-box and a sidecar
// core (Xray or Hysteria 2) on 127.0.0.1. A fresh pair per connection, on
// both ends of the hop, so that no other local process can use the tunnel
// through the sidecar's listener.

#include <cstdint>
#include <span>
#include <string>

#include "common/result.h"

namespace tovra::coreconfig {

struct LoopbackSocksAuth {
  std::string username;
  std::string password;
  bool operator==(const LoopbackSocksAuth&) const = default;
};

// Random bytes the caller takes from the system random source, half for the
// username, half for the password.
inline constexpr std::size_t kLoopbackSocksAuthBytes = 32;

// Both texts as lower-case hexadecimal of their half of `random`.
LoopbackSocksAuth loopback_socks_auth_from_bytes(std::span<const std::uint8_t, kLoopbackSocksAuthBytes> random);

// Each text 1 to 255 bytes (the SOCKS5 limit) of printable ASCII without
// blanks; anything else is refused, so that a hop is never left open.
Status check_loopback_socks_auth(const LoopbackSocksAuth& auth);

}  // namespace tovra::coreconfig
