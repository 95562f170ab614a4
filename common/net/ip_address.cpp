#include "common/net/ip_address.h"

#include <cstddef>

#include "common/text/hex.h"

namespace tovra::net {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

void append_dotted(std::string& out, const std::uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i != 0) out += '.';
    out += std::to_string(b[i]);
  }
}

bool starts(const IpAddress& a, std::uint32_t value, int bits) {
  if (!a.is_v4()) return false;
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a.v4_value() & mask) == value;
}

}  // namespace

IpAddress IpAddress::v4(std::uint32_t value) {
  IpAddress a;
  for (int i = 0; i < 4; ++i) a.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
  return a;
}

IpAddress IpAddress::v6(const std::array<std::uint16_t, 8>& groups) {
  IpAddress a;
  a.family = IpFamily::v6;
  for (std::size_t i = 0; i < 8; ++i) {
    a.bytes[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    a.bytes[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xff);
  }
  return a;
}

std::uint32_t IpAddress::v4_value() const {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) | bytes[3];
}

std::optional<IpAddress> parse_ipv4(std::string_view text) {
  std::uint32_t address = 0;
  int parts = 0;
  std::size_t pos = 0;
  while (true) {
    const std::size_t start = pos;
    unsigned value = 0;
    while (pos < text.size() && is_ascii_digit(text[pos]) && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    const std::size_t digits = pos - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    address = (address << 8) | value;
    ++parts;
    if (pos == text.size()) {
      if (parts != 4) return std::nullopt;
      return IpAddress::v4(address);
    }
    if (text[pos] != '.' || parts == 4) return std::nullopt;
    ++pos;
  }
}

std::optional<IpAddress> parse_ipv6(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  std::array<std::uint16_t, 8> groups{};
  std::size_t count = 0;
  int gap = -1;  // the group index where "::" stands
  std::size_t pos = 0;
  if (text.starts_with("::")) {
    gap = 0;
    pos = 2;
    if (pos == text.size()) return IpAddress::v6(groups);
  } else if (text.front() == ':') {
    return std::nullopt;
  }
  while (pos < text.size()) {
    const std::size_t start = pos;
    unsigned value = 0;
    while (pos < text.size() && pos - start < 5) {
      const int digit = text::hex_digit_value(text[pos]);
      if (digit < 0) break;
      value = value * 16 + static_cast<unsigned>(digit);
      ++pos;
    }
    const std::size_t digits = pos - start;
    if (pos < text.size() && text[pos] == '.') {
      // The embedded IPv4 form must be the last piece.
      const std::optional<IpAddress> v4 = parse_ipv4(text.substr(start));
      if (!v4 || count > 6) return std::nullopt;
      groups[count++] = v4->group(0);
      groups[count++] = v4->group(1);
      break;
    }
    if (digits == 0 || digits > 4 || count == 8) return std::nullopt;
    groups[count++] = static_cast<std::uint16_t>(value);
    if (pos == text.size()) break;
    if (text[pos] != ':') return std::nullopt;
    ++pos;
    if (pos < text.size() && text[pos] == ':') {
      if (gap >= 0) return std::nullopt;
      gap = static_cast<int>(count);
      ++pos;
    } else if (pos == text.size()) {
      return std::nullopt;  // a single trailing ':'
    }
  }
  if (gap < 0) {
    if (count != 8) return std::nullopt;
    return IpAddress::v6(groups);
  }
  if (count > 7) return std::nullopt;
  // The groups after the gap move to the end; the gap fills with zeros.
  std::array<std::uint16_t, 8> out{};
  const auto g = static_cast<std::size_t>(gap);
  for (std::size_t i = 0; i < g; ++i) out[i] = groups[i];
  for (std::size_t i = g; i < count; ++i) out[8 - (count - i)] = groups[i];
  return IpAddress::v6(out);
}

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  if (std::optional<IpAddress> v4 = parse_ipv4(text)) return v4;
  return parse_ipv6(text);
}

std::string address_text(const IpAddress& a, MappedForm mapped) {
  std::string out;
  if (a.is_v4()) {
    append_dotted(out, a.bytes.data());
    return out;
  }
  if (mapped == MappedForm::dotted && is_v4_mapped(a)) {
    out = "::ffff:";
    append_dotted(out, a.bytes.data() + 12);
    return out;
  }
  // The first longest run of two or more zero groups is written "::".
  std::size_t best = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && a.group(j) == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    const unsigned group = a.group(i);
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (group >> shift) & 0xF;
      if (digit != 0 || started || shift == 0) {
        out += text::kLowerHexDigits[digit];
        started = true;
      }
    }
  }
  return out;
}

bool is_unspecified(const IpAddress& a) {
  for (std::size_t i = 0; i < a.byte_count(); ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return true;
}

bool is_loopback(const IpAddress& a) {
  if (a.is_v4()) return a.bytes[0] == 127;
  for (std::size_t i = 0; i < 15; ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return a.bytes[15] == 1;
}

bool is_private(const IpAddress& a) {
  if (a.is_v4()) return starts(a, 0x0A000000, 8) || starts(a, 0xAC100000, 12) || starts(a, 0xC0A80000, 16);
  return (a.bytes[0] & 0xFE) == 0xFC;
}

bool is_link_local(const IpAddress& a) {
  if (a.is_v4()) return starts(a, 0xA9FE0000, 16);
  return a.bytes[0] == 0xFE && (a.bytes[1] & 0xC0) == 0x80;
}

bool is_cgnat(const IpAddress& a) { return starts(a, 0x64400000, 10); }

bool is_multicast(const IpAddress& a) {
  if (a.is_v4()) return (a.bytes[0] & 0xF0) == 0xE0;
  return a.bytes[0] == 0xFF;
}

bool is_v4_mapped(const IpAddress& a) {
  if (a.is_v4()) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return a.bytes[10] == 0xFF && a.bytes[11] == 0xFF;
}

IpAddress unmapped(const IpAddress& a) {
  if (!is_v4_mapped(a)) return a;
  IpAddress v4;
  for (std::size_t i = 0; i < 4; ++i) v4.bytes[i] = a.bytes[12 + i];
  return v4;
}

namespace {

struct V4Block {
  std::uint32_t base;
  int prefix;
};

constexpr std::uint32_t v4_bits(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

constexpr V4Block kNonPublicV4[] = {
    {v4_bits(0, 0, 0, 0), 8},     {v4_bits(10, 0, 0, 0), 8},     {v4_bits(100, 64, 0, 0), 10},  {v4_bits(127, 0, 0, 0), 8},
    {v4_bits(169, 254, 0, 0), 16}, {v4_bits(172, 16, 0, 0), 12},  {v4_bits(192, 0, 0, 0), 24},   {v4_bits(192, 0, 2, 0), 24},
    {v4_bits(192, 88, 99, 0), 24}, {v4_bits(192, 168, 0, 0), 16}, {v4_bits(198, 18, 0, 0), 15},  {v4_bits(198, 51, 100, 0), 24},
    {v4_bits(203, 0, 113, 0), 24}, {v4_bits(224, 0, 0, 0), 3},
};

bool is_public_v4(const IpAddress& a) {
  const std::uint32_t value = v4_bits(a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]);
  for (const auto& block : kNonPublicV4) {
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - block.prefix);
    if ((value & mask) == block.base) return false;
  }
  return true;
}

}  // namespace

bool is_public_address(const IpAddress& address) {
  if (address.family == IpFamily::v4) return is_public_v4(address);
  if (is_v4_mapped(address)) return is_public_v4(unmapped(address));
  const unsigned g0 = static_cast<unsigned>(address.bytes[0] << 8 | address.bytes[1]);
  const unsigned g1 = static_cast<unsigned>(address.bytes[2] << 8 | address.bytes[3]);
  if (g0 < 0x2000 || g0 > 0x3fff) return false;
  if (g0 == 0x2001 && g1 <= 0x01ff) return false;  // 2001::/23, IETF protocol assignments
  if (g0 == 0x2001 && g1 == 0x0db8) return false;  // documentation
  if (g0 == 0x2002) return false;                  // 6to4
  if (g0 == 0x3fff) return false;                  // documentation (2024)
  return true;
}

}  // namespace tovra::net
