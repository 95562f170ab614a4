#pragma once
// An IPv4 or IPv6 address as 16 bytes, with the text parsing and the
// public-address test the subscription download needs. Kept small and local
// until the shared address type of common/ takes its place.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovra::subscriptions {

struct IpAddress {
  bool v6 = false;
  // IPv4 in the first four bytes; IPv6 in all sixteen, network order.
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4_from(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  // "192.0.2.1", "2001:db8::1", "::ffff:10.0.0.1"; brackets around an IPv6
  // address are accepted, a zone ("%eth0") is dropped. Nothing otherwise.
  static std::optional<IpAddress> parse(std::string_view text);

  // Dotted decimal or RFC 5952 text (no brackets).
  std::string to_string() const;
  // The embedded IPv4 address of an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
  std::optional<IpAddress> mapped_v4() const;

  auto operator<=>(const IpAddress&) const = default;
};

// A globally routable address: outside the private, loopback, link-local,
// shared (CGNAT), documentation, benchmarking, multicast and reserved blocks
// for IPv4; inside 2000::/3 but outside its special blocks for IPv6; an
// IPv4-mapped address as its IPv4 address.
bool is_public_address(const IpAddress& address);

}  // namespace tovra::subscriptions
