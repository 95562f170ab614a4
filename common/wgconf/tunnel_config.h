#pragma once
// A WireGuard / AmneziaWG tunnel configuration (the wg-quick / awg-quick
// text) read into typed values and validated, as a tunnel service loads it
// before it sets anything up. Stricter than the importer's reading: an
// unknown section, an unknown key, a line without "=" or a value that does
// not parse is refused with a text naming it, because a tunnel that quietly
// drops a line would run something other than what the text says. Script
// hooks (PreUp, PostUp, PreDown, PostDown) are refused, never run.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/ip_address.h"
#include "common/net/ip_prefix.h"
#include "common/result.h"

namespace tovra::wgconf {

using WgKey = std::array<std::uint8_t, 32>;

// Configuration texts above this size are refused unread.
inline constexpr std::size_t kMaxTunnelConfigBytes = 1024 * 1024;

struct PeerEndpoint {
  std::string host;  // without brackets; a name or an address literal
  std::uint16_t port = 0;
  bool operator==(const PeerEndpoint&) const = default;
};

// One AmneziaWG parameter line: its canonical name (the long aliases folded
// into the short ones: JunkPacketCount is Jc) and its value as written.
struct AwgParameter {
  std::string name;
  std::string value;
  bool operator==(const AwgParameter&) const = default;
};

struct TunnelPeer {
  WgKey public_key{};
  std::optional<WgKey> preshared_key;
  std::vector<net::IpPrefix> allowed_ips;  // host bits cleared
  std::optional<PeerEndpoint> endpoint;
  std::uint16_t persistent_keepalive = 0;  // seconds; 0 is off
  std::optional<std::array<std::uint8_t, 3>> reserved;
};

struct TunnelInterface {
  WgKey private_key{};
  std::vector<net::IpPrefix> addresses;  // host bits as written
  std::optional<std::uint16_t> listen_port;
  std::optional<std::uint32_t> fwmark;
  std::optional<std::uint16_t> mtu;
  std::vector<net::IpAddress> dns_servers;
  std::vector<std::string> dns_search;
  // "off" gives false: no routes are installed for the peers' networks.
  bool routes_enabled = true;
  std::optional<std::uint32_t> table;  // a numbered routing table
  std::vector<AwgParameter> awg;       // in text order, one per name (last wins)
};

struct TunnelConfig {
  TunnelInterface interface;
  std::vector<TunnelPeer> peers;

  // The AmneziaWG parameters as the engine's control protocol lines
  // ("jc=4\n", "h1=100-200\n"), in text order, each value in the form the
  // engine reads (the reading has checked each against that form).
  std::string awg_engine_lines() const;
};

// Reads and validates a configuration text. UTF-8 (a leading byte order mark
// is dropped) or UTF-16 with its byte order mark. The first fault found ends
// the reading; its text names the line, the section and the key.
Result<TunnelConfig> parse_tunnel_config(std::string_view text);

// The standard padded base64 text of a key, as the wg tools write it.
std::string key_text(const WgKey& key);
// A key from standard or URL-safe base64, padded or not; nothing unless it
// decodes to exactly 32 bytes.
std::optional<WgKey> parse_key(std::string_view text);

}  // namespace tovra::wgconf
