#pragma once
// The public-address rule of the subscription download, over the common
// address type.

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/net/ip_address.h"

namespace tovra::subscriptions {

using net::IpAddress;
using net::IpFamily;

// An address as a URL host or a resolver writes it: brackets around an IPv6
// address are accepted and a zone ("%eth0") is dropped.
std::optional<IpAddress> parse_host_address(std::string_view text);
IpAddress ipv4_address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
// The embedded IPv4 address of an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
std::optional<IpAddress> mapped_ipv4(const IpAddress& address);
// Byte order, IPv4 before IPv6: for sorting address lists.
bool address_less(const IpAddress& a, const IpAddress& b);

using net::is_public_address;

}  // namespace tovra::subscriptions
