#include "common/text/text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "common/text/hex.h"

namespace tovra::text {

namespace {

// Length of the UTF-8 sequence at s[pos] and its code point, or 0 when the
// sequence is malformed.
std::size_t decode_at(std::string_view s, std::size_t pos, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (pos + len > s.size()) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    // Fast path over ASCII runs, eight bytes at a time.
    if (pos + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + pos, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        pos += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    char32_t cp;
    const std::size_t len = decode_at(s, pos, cp);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

char32_t next_code_point(std::string_view s, std::size_t& pos) {
  char32_t cp;
  const std::size_t len = decode_at(s, pos, cp);
  if (len == 0) {
    ++pos;
    return U'\uFFFD';
  }
  pos += len;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string_view first_code_points(std::string_view s, std::size_t limit) {
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < s.size() && count < limit; ++count) next_code_point(s, pos);
  return s.substr(0, pos);
}

std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t end = max_bytes;
  // Back over continuation bytes to the start of the cut code point.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (std::size_t pos = 0; pos < bytes.size();) append_utf8(out, next_code_point(bytes, pos));
  return out;
}

std::string strip_terminal_escapes(std::string_view text) {
  constexpr char kEsc = '\x1b';
  const auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == kEsc && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < text.size() && !is_letter(text[j])) ++j;
      i = j;  // the letter (or the end) goes with the sequence
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

bool is_unicode_white_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

namespace {

// Byte length of the white-space character starting at pos, or 0.
std::size_t white_space_at(std::string_view s, std::size_t pos) {
  std::size_t next = pos;
  const char32_t cp = next_code_point(s, next);
  return is_unicode_white_space(cp) ? next - pos : 0;
}

// Byte length of a white-space character that ends at `end`, or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) {
  // Sequences are at most 3 bytes for every White_Space code point.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    const std::size_t start = end - len;
    const auto b = static_cast<unsigned char>(s[start]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte: look further back
    std::size_t next = start;
    const char32_t cp = next_code_point(s, next);
    return (next == end && is_unicode_white_space(cp)) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t n = white_space_at(s, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    const std::size_t n = white_space_before(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < s.size()) {
    const std::size_t n = white_space_at(s, pos);
    if (n > 0) {
      if (start != std::string_view::npos) {
        pieces.push_back(s.substr(start, pos - start));
        start = std::string_view::npos;
      }
      pos += n;
    } else {
      if (start == std::string_view::npos) start = pos;
      next_code_point(s, pos);
    }
  }
  if (start != std::string_view::npos) pieces.push_back(s.substr(start));
  return pieces;
}

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

bool has_control_characters(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (is_control(next_code_point(s, pos))) return true;
  }
  return false;
}

std::string remove_control_characters(std::string_view s, std::string_view kept) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    const char32_t cp = next_code_point(s, pos);
    if (is_control(cp) && !(cp < 0x80 && kept.find(static_cast<char>(cp)) != std::string_view::npos)) continue;
    out.append(s.substr(start, pos - start));
  }
  return out;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals_ascii(s.substr(0, prefix.size()), prefix);
}

std::optional<std::uint64_t> parse_plus_decimal(std::string_view s, std::uint64_t max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string hex_lower(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kLowerHexDigits[b >> 4];
    out += kLowerHexDigits[b & 0x0F];
  }
  return out;
}

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> make_b64_table(char c62, char c63) {
  std::array<int, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 62; ++i) t[static_cast<unsigned char>(kB64[i])] = i;
  t[static_cast<unsigned char>(c62)] = 62;
  t[static_cast<unsigned char>(c63)] = 63;
  return t;
}
constexpr auto kB64Table = make_b64_table('+', '/');
constexpr auto kB64UrlTable = make_b64_table('-', '_');

// One decoder for every variant. Padded: length a multiple of 4 and "=" only
// in the last group's final one or two places. Unpadded: no "=", and a final
// group of 2 or 3 characters. `exact_bits` refuses non-zero unused bits.
std::optional<std::string> decode_b64(std::string_view text, const std::array<int, 256>& table, bool padded,
                                      bool exact_bits) {
  if (padded && text.size() % 4 != 0) return std::nullopt;
  if (!padded && text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve((text.size() + 3) / 4 * 3);
  // Every group but the last has four alphabet characters; they are decoded
  // in one go (a protected file holds megabytes of them). '=' is not in the
  // table, so padding before the last group is refused here as below.
  const std::size_t body = text.empty() ? 0 : (text.size() - 1) / 4 * 4;
  out.resize_and_overwrite(body / 4 * 3, [&](char* w, std::size_t n) {
    for (std::size_t i = 0; i < body; i += 4) {
      const int a = table[static_cast<unsigned char>(text[i])];
      const int b = table[static_cast<unsigned char>(text[i + 1])];
      const int c = table[static_cast<unsigned char>(text[i + 2])];
      const int d = table[static_cast<unsigned char>(text[i + 3])];
      if ((a | b | c | d) < 0) return std::size_t{0};
      const unsigned v = (static_cast<unsigned>(a) << 18) | (static_cast<unsigned>(b) << 12) |
                         (static_cast<unsigned>(c) << 6) | static_cast<unsigned>(d);
      *w++ = static_cast<char>(v >> 16);
      *w++ = static_cast<char>((v >> 8) & 0xFF);
      *w++ = static_cast<char>(v & 0xFF);
    }
    return n;
  });
  if (out.size() != body / 4 * 3) return std::nullopt;
  for (std::size_t i = body; i < text.size(); i += 4) {
    const std::size_t group = std::min<std::size_t>(4, text.size() - i);
    int v[4] = {0, 0, 0, 0};
    int pads = 0;
    for (std::size_t j = 0; j < group; ++j) {
      const char c = text[i + j];
      if (c == '=') {
        if (!padded || i + 4 != text.size() || j < 2) return std::nullopt;
        ++pads;
        continue;
      }
      if (pads > 0) return std::nullopt;
      v[j] = table[static_cast<unsigned char>(c)];
      if (v[j] < 0) return std::nullopt;
    }
    const int missing = pads + 4 - static_cast<int>(group);
    if (exact_bits && ((missing == 2 && (v[1] & 0x0F) != 0) || (missing == 1 && (v[2] & 0x03) != 0))) {
      return std::nullopt;
    }
    const unsigned n = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                       (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    out += static_cast<char>((n >> 16) & 0xFF);
    if (missing < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (missing < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}
}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kB64[(n >> 18) & 63];
    out += kB64[(n >> 12) & 63];
    out += kB64[(n >> 6) & 63];
    out += kB64[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    out += kB64[(n >> 18) & 63];
    out += kB64[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kB64[(n >> 18) & 63];
    out += kB64[(n >> 12) & 63];
    out += kB64[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  return decode_b64(text, kB64Table, true, false);
}

std::optional<std::string> base64_decode_exact(std::string_view text, Base64Alphabet alphabet, bool padded) {
  return decode_b64(text, alphabet == Base64Alphabet::url_safe ? kB64UrlTable : kB64Table, padded, true);
}

std::string format_uuid_v4(const std::uint8_t (&bytes)[16]) {
  std::uint8_t b[16];
  for (int i = 0; i < 16; ++i) b[i] = bytes[i];
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  const std::string hex = hex_lower(std::string_view(reinterpret_cast<const char*>(b), 16));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

bool has_uuid_shape(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool hyphen_slot = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (hyphen_slot ? c != '-' : !hex) return false;
  }
  return true;
}

}  // namespace tovra::text
