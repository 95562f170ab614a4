#include "common/url/host.h"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/url/encoding.h"
#include "common/url/idna.h"

namespace tovra::url::detail {
namespace {

using Ipv6Address = std::array<std::uint16_t, 8>;

constexpr int kEof = -1;
// Any IPv4 part at or above this fails, so larger values are clamped here.
constexpr std::uint64_t kIpv4PartCap = std::uint64_t{1} << 32;

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_digit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::vector<std::string_view> split_on_dots(std::string_view input) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t dot = input.find('.');
    parts.push_back(input.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    input.remove_prefix(dot + 1);
  }
}

// An IPv4 part in decimal, octal ("0" prefix) or hex ("0x" prefix).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char c : input) {
    const int digit = hex_digit(static_cast<unsigned char>(c));
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(digit);
    if (value > kIpv4PartCap) value = kIpv4PartCap;
  }
  return value;
}

// Whether the last label looks numeric, which makes the whole host an IPv4
// address (or a failure) rather than a domain.
bool ends_in_a_number(std::string_view input) {
  std::vector<std::string_view> parts = split_on_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  bool all_digits = !last.empty();
  for (const char c : last) all_digits = all_digits && is_digit(c);
  return all_digits || parse_ipv4_number(last).has_value();
}

Result<std::uint32_t> parse_ipv4(std::string_view input) {
  std::vector<std::string_view> parts = split_on_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid URL: invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (const std::string_view part : parts) {
    const std::optional<std::uint64_t> n = parse_ipv4_number(part);
    if (!n) return fail("invalid URL: invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("invalid URL: invalid IPv4 address");
  }
  // The last part fills all bytes not given by the others ("1.65535" is 1.0.255.255).
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) {
    return fail("invalid URL: invalid IPv4 address");
  }
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out.push_back('.');
  }
  return out;
}

std::optional<Ipv6Address> parse_ipv6(std::string_view input) {
  Ipv6Address address{};
  int group_index = 0;
  int compress = -1;
  std::size_t pointer = 0;
  const auto c = [&]() -> int {
    return pointer < input.size() ? static_cast<unsigned char>(input[pointer]) : kEof;
  };

  if (c() == ':') {
    if (pointer + 1 >= input.size() || input[pointer + 1] != ':') return std::nullopt;
    pointer += 2;
    compress = ++group_index;
  }
  while (c() != kEof) {
    if (group_index == 8) return std::nullopt;
    if (c() == ':') {
      if (compress != -1) return std::nullopt;
      ++pointer;
      compress = ++group_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && hex_digit(c()) >= 0) {
      value = value * 0x10 + static_cast<unsigned>(hex_digit(c()));
      ++pointer;
      ++length;
    }
    if (c() == '.') {
      // An embedded IPv4 address fills the last two groups.
      if (length == 0) return std::nullopt;
      pointer -= length;
      if (group_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (c() != kEof) {
        int ipv4_octet = -1;
        if (numbers_seen > 0) {
          if (c() != '.' || numbers_seen >= 4) return std::nullopt;
          ++pointer;
        }
        if (!is_digit(c())) return std::nullopt;
        while (is_digit(c())) {
          const int number = c() - '0';
          if (ipv4_octet == -1) {
            ipv4_octet = number;
          } else if (ipv4_octet == 0) {
            return std::nullopt;  // leading zero
          } else {
            ipv4_octet = ipv4_octet * 10 + number;
          }
          if (ipv4_octet > 255) return std::nullopt;
          ++pointer;
        }
        auto& group = address[static_cast<std::size_t>(group_index)];
        group = static_cast<std::uint16_t>(group * 0x100 + ipv4_octet);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++group_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (c() == ':') {
      ++pointer;
      if (c() == kEof) return std::nullopt;
    } else if (c() != kEof) {
      return std::nullopt;
    }
    address[static_cast<std::size_t>(group_index)] = static_cast<std::uint16_t>(value);
    ++group_index;
  }
  if (compress != -1) {
    int swaps = group_index - compress;
    group_index = 7;
    while (group_index != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(group_index)],
                address[static_cast<std::size_t>(compress + swaps - 1)]);
      --group_index;
      --swaps;
    }
  } else if (group_index != 8) {
    return std::nullopt;
  }
  return address;
}

// The first longest run of two or more zero groups, or -1.
int compressed_group_index(const Ipv6Address& address) {
  int longest_index = -1;
  int longest_size = 1;
  int found_index = -1;
  int found_size = 0;
  for (int i = 0; i < 8; ++i) {
    if (address[static_cast<std::size_t>(i)] != 0) {
      if (found_size > longest_size) {
        longest_index = found_index;
        longest_size = found_size;
      }
      found_index = -1;
      found_size = 0;
    } else {
      if (found_index == -1) found_index = i;
      ++found_size;
    }
  }
  return found_size > longest_size ? found_index : longest_index;
}

std::string serialize_ipv6(const Ipv6Address& address) {
  static constexpr char kLowerHex[] = "0123456789abcdef";
  std::string out = "[";
  const int compress = compressed_group_index(address);
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    const std::uint16_t group = address[static_cast<std::size_t>(i)];
    if (ignore0 && group == 0) continue;
    ignore0 = false;
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (group >> shift) & 0xF;
      if (digit != 0 || started || shift == 0) {
        out.push_back(kLowerHex[digit]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

Result<std::string> parse_opaque_host(std::string_view input) {
  std::string out;
  for (const char ch : input) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_forbidden_host_code_point(c)) return fail("invalid URL: forbidden host code point");
    append_encoded(out, c, PercentEncodeSet::c0_control);
  }
  return out;
}

// The lenient domain parser: an ASCII name is only lowercased (web
// compatibility keeps even invalid Punycode labels), anything else goes
// through IDNA.
Result<std::string> parse_domain(std::string_view domain) {
  bool ascii = true;
  for (const char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string result;
  if (ascii) {
    result.assign(domain);
    for (char& c : result) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  } else {
    std::optional<std::string> converted = domain_to_ascii(domain, false);
    if (!converted) return fail("invalid URL: invalid domain");
    result = std::move(*converted);
  }
  if (result.empty()) return fail("invalid URL: invalid domain");
  for (const char c : result) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return fail("invalid URL: forbidden host code point");
    }
  }
  return result;
}

}  // namespace

Result<std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return fail("invalid URL: invalid IPv6 address");
    const std::optional<Ipv6Address> address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return fail("invalid URL: invalid IPv6 address");
    return serialize_ipv6(*address);
  }
  if (is_opaque) return parse_opaque_host(input);

  const std::string domain = percent_decode(input);
  // Ill-formed UTF-8 would decode to U+FFFD, which IDNA never accepts.
  if (!is_valid_utf8(domain)) return fail("invalid URL: invalid domain");
  TOVRA_ASSIGN(std::string ascii_domain, parse_domain(domain));
  if (ends_in_a_number(ascii_domain)) {
    TOVRA_ASSIGN(const std::uint32_t ipv4, parse_ipv4(ascii_domain));
    return serialize_ipv4(ipv4);
  }
  return ascii_domain;
}

}  // namespace tovra::url::detail
