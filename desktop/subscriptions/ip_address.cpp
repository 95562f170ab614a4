#include "desktop/subscriptions/ip_address.h"


namespace tovra::subscriptions {
namespace {

struct V4Block {
  std::uint32_t base;
  int prefix;
};

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

constexpr V4Block kNonPublicV4[] = {
    {v4(0, 0, 0, 0), 8},     {v4(10, 0, 0, 0), 8},     {v4(100, 64, 0, 0), 10},  {v4(127, 0, 0, 0), 8},
    {v4(169, 254, 0, 0), 16}, {v4(172, 16, 0, 0), 12},  {v4(192, 0, 0, 0), 24},   {v4(192, 0, 2, 0), 24},
    {v4(192, 88, 99, 0), 24}, {v4(192, 168, 0, 0), 16}, {v4(198, 18, 0, 0), 15},  {v4(198, 51, 100, 0), 24},
    {v4(203, 0, 113, 0), 24}, {v4(224, 0, 0, 0), 3},
};

bool is_public_v4(const IpAddress& a) {
  const std::uint32_t value = v4(a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]);
  for (const auto& block : kNonPublicV4) {
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - block.prefix);
    if ((value & mask) == block.base) return false;
  }
  return true;
}

}  // namespace

std::optional<IpAddress> parse_host_address(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (auto zone = text.find('%'); zone != std::string_view::npos) text = text.substr(0, zone);
  return net::parse_ip_address(text);
}

IpAddress ipv4_address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress out;
  out.family = IpFamily::v4;
  out.bytes[0] = a;
  out.bytes[1] = b;
  out.bytes[2] = c;
  out.bytes[3] = d;
  return out;
}

std::optional<IpAddress> mapped_ipv4(const IpAddress& a) {
  if (!net::is_v4_mapped(a)) return std::nullopt;
  return net::unmapped(a);
}

bool address_less(const IpAddress& a, const IpAddress& b) {
  if (a.family != b.family) return a.family == IpFamily::v4;
  return a.bytes < b.bytes;
}

bool is_public_address(const IpAddress& address) {
  if (address.family == IpFamily::v4) return is_public_v4(address);
  if (auto mapped = mapped_ipv4(address)) return is_public_v4(*mapped);
  const unsigned g0 = static_cast<unsigned>(address.bytes[0] << 8 | address.bytes[1]);
  const unsigned g1 = static_cast<unsigned>(address.bytes[2] << 8 | address.bytes[3]);
  if (g0 < 0x2000 || g0 > 0x3fff) return false;
  if (g0 == 0x2001 && g1 <= 0x01ff) return false;  // 2001::/23, IETF protocol assignments
  if (g0 == 0x2001 && g1 == 0x0db8) return false;  // documentation
  if (g0 == 0x2002) return false;                  // 6to4
  if (g0 == 0x3fff) return false;                  // documentation (2024)
  return true;
}

}  // namespace tovra::subscriptions
