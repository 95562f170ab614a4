#include "desktop/subscriptions/ip_address.h"

namespace tovra::subscriptions {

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

}  // namespace tovra::subscriptions
