#include "common/url/ip_literal.h"

#include <cstddef>

namespace tovra::url {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool is_ipv4_literal(std::string_view text) {
  int parts = 0;
  std::size_t pos = 0;
  while (true) {
    std::size_t start = pos;
    unsigned value = 0;
    while (pos < text.size() && is_ascii_digit(text[pos]) && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    const std::size_t digits = pos - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
    ++parts;
    if (pos == text.size()) return parts == 4;
    if (text[pos] != '.' || parts == 4) return false;
    ++pos;
  }
}

bool is_ipv6_literal(std::string_view text) {
  if (text.size() < 2) return false;
  int groups = 0;
  bool compressed = false;
  std::size_t pos = 0;
  if (text.starts_with("::")) {
    compressed = true;
    pos = 2;
    if (pos == text.size()) return true;
  } else if (text.front() == ':') {
    return false;
  }
  while (pos < text.size()) {
    const std::size_t start = pos;
    while (pos < text.size() && is_hex_digit(text[pos]) && pos - start < 5) ++pos;
    const std::size_t digits = pos - start;
    if (pos < text.size() && text[pos] == '.') {
      // The embedded IPv4 form must be the last piece.
      if (!is_ipv4_literal(text.substr(start))) return false;
      groups += 2;
      pos = text.size();
      break;
    }
    if (digits == 0 || digits > 4) return false;
    ++groups;
    if (pos == text.size()) break;
    if (text[pos] != ':') return false;
    ++pos;
    if (pos < text.size() && text[pos] == ':') {
      if (compressed) return false;
      compressed = true;
      ++pos;
    } else if (pos == text.size()) {
      return false;  // a single trailing ':'
    }
  }
  return compressed ? groups <= 7 : groups == 8;
}

bool is_ip_literal(std::string_view text) { return is_ipv4_literal(text) || is_ipv6_literal(text); }

}  // namespace tovra::url
