#include "desktop/subscriptions/ip_address.h"

#include <cstdio>

#include "common/url/ip_literal.h"

namespace tovra::subscriptions {
namespace {

std::optional<std::array<std::uint8_t, 4>> parse_v4(std::string_view text) {
  if (!url::is_ipv4_literal(text)) return std::nullopt;
  std::array<std::uint8_t, 4> out{};
  std::size_t part = 0;
  unsigned value = 0;
  for (char c : text) {
    if (c == '.') {
      out[part++] = static_cast<std::uint8_t>(value);
      value = 0;
    } else {
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
  }
  out[part] = static_cast<std::uint8_t>(value);
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text is already known to be an RFC 4291 literal.
std::array<std::uint8_t, 16> parse_v6(std::string_view text) {
  std::array<std::uint16_t, 8> head{}, tail{};
  std::size_t head_n = 0, tail_n = 0;
  bool after_gap = false;
  std::size_t i = 0;
  if (text.starts_with("::")) {
    after_gap = true;
    i = 2;
  }
  while (i < text.size()) {
    std::size_t end = text.find(':', i);
    std::string_view group = text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    auto& groups = after_gap ? tail : head;
    auto& n = after_gap ? tail_n : head_n;
    if (group.find('.') != std::string_view::npos) {
      auto v4 = parse_v4(group);
      groups[n++] = static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]);
      groups[n++] = static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]);
      break;
    }
    std::uint16_t value = 0;
    for (char c : group) value = static_cast<std::uint16_t>(value << 4 | hex_value(c));
    groups[n++] = value;
    if (end == std::string_view::npos) break;
    i = end + 1;
    if (i < text.size() && text[i] == ':') {
      after_gap = true;
      ++i;
    }
  }
  std::array<std::uint16_t, 8> all{};
  for (std::size_t k = 0; k < head_n; ++k) all[k] = head[k];
  for (std::size_t k = 0; k < tail_n; ++k) all[8 - tail_n + k] = tail[k];
  std::array<std::uint8_t, 16> out{};
  for (std::size_t k = 0; k < 8; ++k) {
    out[2 * k] = static_cast<std::uint8_t>(all[k] >> 8);
    out[2 * k + 1] = static_cast<std::uint8_t>(all[k] & 0xff);
  }
  return out;
}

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

IpAddress IpAddress::v4_from(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress out;
  out.bytes[0] = a;
  out.bytes[1] = b;
  out.bytes[2] = c;
  out.bytes[3] = d;
  return out;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (auto zone = text.find('%'); zone != std::string_view::npos) text = text.substr(0, zone);
  if (auto quad = parse_v4(text)) return v4_from((*quad)[0], (*quad)[1], (*quad)[2], (*quad)[3]);
  if (!url::is_ipv6_literal(text)) return std::nullopt;
  IpAddress out;
  out.v6 = true;
  out.bytes = parse_v6(text);
  return out;
}

std::optional<IpAddress> IpAddress::mapped_v4() const {
  if (!v6) return std::nullopt;
  for (std::size_t i = 0; i < 10; ++i)
    if (bytes[i] != 0) return std::nullopt;
  if (bytes[10] != 0xff || bytes[11] != 0xff) return std::nullopt;
  return v4_from(bytes[12], bytes[13], bytes[14], bytes[15]);
}

std::string IpAddress::to_string() const {
  char buf[64];
  if (!v6) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return buf;
  }
  std::array<unsigned, 8> groups{};
  for (std::size_t k = 0; k < 8; ++k) groups[k] = static_cast<unsigned>(bytes[2 * k] << 8 | bytes[2 * k + 1]);
  // The longest run of two or more zero groups becomes "::" (the first on ties).
  int best_start = -1, best_len = 0;
  for (int k = 0; k < 8;) {
    if (groups[static_cast<std::size_t>(k)] != 0) {
      ++k;
      continue;
    }
    int start = k;
    while (k < 8 && groups[static_cast<std::size_t>(k)] == 0) ++k;
    if (k - start > best_len && k - start >= 2) {
      best_start = start;
      best_len = k - start;
    }
  }
  std::string out;
  for (int k = 0; k < 8; ++k) {
    if (k == best_start) {
      out += "::";
      k += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[static_cast<std::size_t>(k)]);
    out += buf;
  }
  return out;
}

bool is_public_address(const IpAddress& address) {
  if (!address.v6) return is_public_v4(address);
  if (auto mapped = address.mapped_v4()) return is_public_v4(*mapped);
  const unsigned g0 = static_cast<unsigned>(address.bytes[0] << 8 | address.bytes[1]);
  const unsigned g1 = static_cast<unsigned>(address.bytes[2] << 8 | address.bytes[3]);
  if (g0 < 0x2000 || g0 > 0x3fff) return false;
  if (g0 == 0x2001 && g1 <= 0x01ff) return false;  // 2001::/23
  if (g0 == 0x2001 && g1 == 0x0db8) return false;  // documentation
  if (g0 == 0x2002) return false;                  // 6to4
  if (g0 == 0x3fff) return false;                  // documentation (2024)
  return true;
}

}  // namespace tovra::subscriptions
