#pragma once
// The secrets of the hop between sing-box and a sidecar core on 127.0.0.1:
// the SOCKS5 username and password (Hysteria 2, and the probes that speak to
// Xray directly) and the VLESS user id of Xray's hop. Fresh per connection,
// on both ends of the hop, so that no other local process can use the tunnel
// through the sidecar's listener.

#include <cstdint>
#include <span>
#include <string>

#include "common/result.h"

namespace tovra::coreconfig {

struct LoopbackSocksAuth {
  std::string username;
  std::string password;
  std::string vless_id = {};  // a UUID
  bool operator==(const LoopbackSocksAuth&) const = default;
};

// Random bytes the caller takes from the system random source: 16 for the
// username, 16 for the password, 16 for the VLESS id.
inline constexpr std::size_t kLoopbackSocksAuthBytes = 48;

// The username and the password as lower-case hexadecimal of their 16 bytes,
// the VLESS id as a version 4 UUID of its own.
LoopbackSocksAuth loopback_socks_auth_from_bytes(std::span<const std::uint8_t, kLoopbackSocksAuthBytes> random);

// Each text 1 to 255 bytes (the SOCKS5 limit) of printable ASCII without
// blanks; anything else is refused, so that a hop is never left open.
Status check_loopback_socks_auth(const LoopbackSocksAuth& auth);
// The VLESS id must have the shape of a UUID (sing-box takes no other).
Status check_loopback_vless_id(const LoopbackSocksAuth& auth);

}  // namespace tovra::coreconfig
