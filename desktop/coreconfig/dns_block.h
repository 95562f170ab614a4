#pragma once
// The "dns" object of the sing-box configuration: the user's local and remote
// resolvers, a fixed bootstrap resolver for DNS server host names, the
// optional fake-IP server and the rules that keep local names local.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "common/net/ip_address.h"
#include "desktop/state/records/settings.h"

namespace tovra::coreconfig {

// Tags other builders refer to.
inline constexpr std::string_view kDnsLocalTag = "dns-local";
inline constexpr std::string_view kDnsRemoteTag = "dns-remote";
inline constexpr std::string_view kDnsRemoteFallbackTag = "dns-remote-fallback";
inline constexpr std::string_view kDnsBootstrapTag = "dns-bootstrap";
inline constexpr std::string_view kDnsFakeTag = "dns-fake";

// The fake-IP server's ranges.
inline constexpr std::string_view kFakeIpRange4 = "198.18.0.0/15";
inline constexpr std::string_view kFakeIpRange6 = "fc00::/18";
// In one of them: what a tunnel of ours with fake DNS answers, not an
// address the name has.
bool in_fake_ip_ranges(const net::IpAddress& address);

// Never fails: settings were validated when saved, and the endpoint parser
// falls back to fixed values.
json::Value build_dns_block(const state::TovraSettings& settings, std::string_view proxy_tag);

// One DNS server object from a setting text (https://, tls://, quic:// or a
// plain address with an optional port); "detour" only when one is given.
json::Value parse_dns_endpoint(std::string_view tag, std::string_view text,
                               std::optional<std::string_view> detour);

// The host of "host", "host:port", "[v6]:port" or a bare IP literal;
// "1.1.1.1" when empty.
std::string dns_endpoint_host(std::string_view text);
// The port of the same forms; `default_port` when missing or not a 16-bit
// decimal number.
std::uint16_t dns_endpoint_port(std::string_view text, std::uint16_t default_port);

}  // namespace tovra::coreconfig
