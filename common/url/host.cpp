#include "common/url/host.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/net/ip_address.h"
#include "common/text/hex.h"
#include "common/url/encoding.h"
#include "common/url/idna.h"
#include "common/url/url.h"

namespace tovra::url::detail {
namespace {

// Any IPv4 part at or above this fails, so larger values are clamped here.
constexpr std::uint64_t kIpv4PartCap = std::uint64_t{1} << 32;

bool is_digit(int c) { return c >= '0' && c <= '9'; }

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
    const int digit = text::hex_digit_value(static_cast<unsigned char>(c));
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
    const std::optional<net::IpAddress> address = net::parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return fail("invalid URL: invalid IPv6 address");
    // Appended, not "[" + text + "]": GCC 12 at -O3 reports a false
    // -Wrestrict overlap inside the inlined insert of that form.
    std::string bracketed = "[";
    bracketed += net::address_text(*address, net::MappedForm::groups);
    bracketed += ']';
    return bracketed;
  }
  if (is_opaque) return parse_opaque_host(input);

  const std::string domain = percent_decode(input);
  // Ill-formed UTF-8 would decode to U+FFFD, which IDNA never accepts.
  if (!is_valid_utf8(domain)) return fail("invalid URL: invalid domain");
  TOVRA_ASSIGN(std::string ascii_domain, parse_domain(domain));
  if (ends_in_a_number(ascii_domain)) {
    TOVRA_ASSIGN(const std::uint32_t ipv4, parse_ipv4(ascii_domain));
    return net::address_text(net::IpAddress::v4(ipv4));
  }
  return ascii_domain;
}

}  // namespace tovra::url::detail

namespace tovra::url {

Result<std::string> parse_special_host(std::string_view host) {
  if (host.empty()) return fail("invalid URL: empty host");
  return detail::parse_host(host, false);
}

std::optional<net::IpAddress> special_host_address(std::string_view host) {
  const Result<std::string> read = parse_special_host(host);
  if (!read) return std::nullopt;
  const std::string_view text = *read;
  if (text.starts_with('[')) return net::parse_ipv6(text.substr(1, text.size() - 2));
  return net::parse_ipv4(text);
}

}  // namespace tovra::url
