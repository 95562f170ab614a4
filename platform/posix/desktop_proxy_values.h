#pragma once
// The proxy values as the runtime keeps them (WinINet's ProxyServer and
// ProxyOverride texts) in the desktop's own terms (one host and port per
// protocol, a list of hosts that go direct), both ways.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tovra::platform {

struct DesktopProxyEndpoint {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const DesktopProxyEndpoint&) const = default;
};

// In the desktop's order: http, https, ftp, socks; none where a protocol has
// no proxy.
inline constexpr std::array<std::string_view, 4> kDesktopProxyProtocols = {"http", "https", "ftp", "socks"};
using DesktopProxyEndpoints = std::array<std::optional<DesktopProxyEndpoint>, 4>;

// "host:port" when every protocol uses the same proxy, else the per-protocol
// form "http=host:port;socks=host:port"; IPv6 hosts in brackets. None when no
// protocol has a proxy, or when a host holds a character that the text cannot
// carry (";", "=", white space, brackets), which would not read back.
std::optional<std::string> proxy_server_text(const DesktopProxyEndpoints& endpoints);

// The reverse: "host:port" sets every protocol, the per-protocol form those it
// names. Ports are 1..65535.
Result<DesktopProxyEndpoints> parse_proxy_server_text(std::string_view text);

// The list joined with ";".
std::string proxy_override_text(const std::vector<std::string>& ignore_hosts);

// The ";" list in the desktop's patterns, so that it means there what it
// means to WinINet: "<-loopback>" becomes localhost, 127.0.0.0/8 and ::1, an
// address wildcard such as "192.168.*" its network (192.168.0.0/16); "<local>"
// (names without a dot) has no such pattern and is left out. Empty entries go,
// repeats are kept once.
std::vector<std::string> ignore_hosts_from_override(std::string_view text);

}  // namespace tovra::platform
