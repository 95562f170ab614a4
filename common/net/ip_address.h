#pragma once
// One IP address type (IPv4 or IPv6) with its plain text forms: dotted
// decimal and the RFC 4291 / RFC 5952 IPv6 text, no brackets, no zone.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovra::net {

enum class IpFamily : std::uint8_t { v4, v6 };

struct IpAddress {
  IpFamily family = IpFamily::v4;
  std::array<std::uint8_t, 16> bytes{};  // network order; IPv4 in the first 4

  static IpAddress v4(std::uint32_t value);
  static IpAddress v6(const std::array<std::uint16_t, 8>& groups);

  bool is_v4() const { return family == IpFamily::v4; }
  int bit_count() const { return is_v4() ? 32 : 128; }
  std::size_t byte_count() const { return is_v4() ? 4 : 16; }
  std::uint32_t v4_value() const;  // IPv4 only
  std::uint16_t group(std::size_t i) const {
    return static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
  }

  bool operator==(const IpAddress&) const = default;
};

// Dotted decimal: four parts of 0..255, no leading zeros (they would read as
// octal elsewhere).
std::optional<IpAddress> parse_ipv4(std::string_view text);
// RFC 4291 text: up to eight groups of one to four hex digits, at most one
// "::", optionally ending in a dotted IPv4 address for the last two groups.
std::optional<IpAddress> parse_ipv6(std::string_view text);
std::optional<IpAddress> parse_ip_address(std::string_view text);

inline bool is_ipv4_literal(std::string_view text) { return parse_ipv4(text).has_value(); }
inline bool is_ipv6_literal(std::string_view text) { return parse_ipv6(text).has_value(); }
inline bool is_ip_literal(std::string_view text) { return parse_ip_address(text).has_value(); }

// How an IPv4-mapped IPv6 address is written: RFC 5952 keeps its IPv4 part
// dotted ("::ffff:192.0.2.1"); the URL host serialiser writes groups only.
enum class MappedForm : std::uint8_t { dotted, groups };

// Dotted decimal, or the RFC 5952 form: lower case, no leading zeros, the
// first longest run of two or more zero groups as "::".
std::string address_text(const IpAddress& address, MappedForm mapped = MappedForm::dotted);

// Classification. IPv4-mapped IPv6 addresses are classified as IPv6: callers
// that mean the IPv4 address unwrap it with `unmapped` first.
bool is_unspecified(const IpAddress& a);  // 0.0.0.0, ::
bool is_loopback(const IpAddress& a);     // 127.0.0.0/8, ::1
bool is_private(const IpAddress& a);      // 10/8, 172.16/12, 192.168/16, fc00::/7
bool is_link_local(const IpAddress& a);   // 169.254/16, fe80::/10
bool is_cgnat(const IpAddress& a);        // 100.64.0.0/10
bool is_multicast(const IpAddress& a);    // 224.0.0.0/4, ff00::/8
bool is_v4_mapped(const IpAddress& a);    // ::ffff:0:0/96
// The IPv4 address of an IPv4-mapped one; any other address unchanged.
IpAddress unmapped(const IpAddress& a);

// A globally routable address: outside the private, loopback, link-local,
// shared (CGNAT), documentation, benchmarking, multicast and reserved blocks
// for IPv4; inside 2000::/3 but outside its special blocks for IPv6; an
// IPv4-mapped address as its IPv4 address.
bool is_public_address(const IpAddress& address);

}  // namespace tovra::net
