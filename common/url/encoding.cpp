#include "common/url/encoding.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/text/hex.h"

namespace tovra::url {
namespace {

struct Utf8Step {
  std::size_t length;  // bytes taken
  bool valid;          // false: `length` bytes form a maximal ill-formed subpart
};

// Reads one UTF-8 sequence at `i`. An ill-formed one takes the longest prefix
// that could still have started a valid sequence (at least one byte), which
// is how the WHATWG UTF-8 decoder places its replacement characters.
Utf8Step read_utf8(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {1, true};
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  std::size_t taken = 1;
  for (std::size_t k = 0; k < need; ++k) {
    if (i + taken >= s.size()) return {taken, false};
    const auto b = static_cast<unsigned char>(s[i + taken]);
    if (b < lo || b > hi) return {taken, false};
    lo = 0x80;
    hi = 0xBF;
    ++taken;
  }
  return {taken, true};
}

}  // namespace

namespace detail {

namespace {

// Membership of one byte in one set, as the standard defines the sets.
constexpr bool in_set_rule(unsigned char c, PercentEncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  const bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  const bool path = query || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
  const bool userinfo = path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= ']') ||
                        c == '|';
  switch (set) {
    case PercentEncodeSet::c0_control:
      return false;
    case PercentEncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case PercentEncodeSet::query:
      return query;
    case PercentEncodeSet::special_query:
      return query || c == '\'';
    case PercentEncodeSet::path:
      return path;
    case PercentEncodeSet::userinfo:
      return userinfo;
    case PercentEncodeSet::component:
      return userinfo || (c >= '$' && c <= '&') || c == '+' || c == ',';
  }
  return true;
}

// One bit per set for every byte: the parser asks this once per input byte.
constexpr std::array<std::uint8_t, 256> kEncodeSets = [] {
  std::array<std::uint8_t, 256> table{};
  for (unsigned c = 0; c < 256; ++c) {
    for (unsigned set = 0; set <= static_cast<unsigned>(PercentEncodeSet::component); ++set) {
      if (in_set_rule(static_cast<unsigned char>(c), static_cast<PercentEncodeSet>(set))) {
        table[c] = static_cast<std::uint8_t>(table[c] | (1u << set));
      }
    }
  }
  return table;
}();

inline std::uint8_t set_bit(PercentEncodeSet set) { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(set)); }

// The first byte from `i` on that is not ASCII (eight at a time where it
// can), or the size.
std::size_t skip_ascii(std::string_view bytes, std::size_t i) {
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    if ((word & 0x8080808080808080ull) != 0) break;
  }
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  return i;
}

}  // namespace

bool in_encode_set(unsigned char c, PercentEncodeSet set) { return (kEncodeSets[c] & set_bit(set)) != 0; }

void append_encoded(std::string& out, unsigned char c, PercentEncodeSet set) {
  if (!in_encode_set(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  const char escaped[3] = {'%', text::kUpperHexDigits[c >> 4], text::kUpperHexDigits[c & 0x0F]};
  out.append(escaped, 3);
}

void append_encoded_run(std::string& out, std::string_view bytes, PercentEncodeSet set) {
  const std::uint8_t bit = set_bit(set);
  std::size_t plain = 0;  // start of the pending bytes that need no escape
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if ((kEncodeSets[c] & bit) == 0) continue;
    out.append(bytes.data() + plain, i - plain);
    const char escaped[3] = {'%', text::kUpperHexDigits[c >> 4], text::kUpperHexDigits[c & 0x0F]};
    out.append(escaped, 3);
    plain = i + 1;
  }
  out.append(bytes.data() + plain, bytes.size() - plain);
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = skip_ascii(bytes, 0); i < bytes.size(); i = skip_ascii(bytes, i)) {
    const Utf8Step step = read_utf8(bytes, i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

std::string scrub_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t kept = 0;  // start of the pending well-formed bytes
  for (std::size_t i = skip_ascii(bytes, 0); i < bytes.size(); i = skip_ascii(bytes, i)) {
    const Utf8Step step = read_utf8(bytes, i);
    if (!step.valid) {
      out.append(bytes.data() + kept, i - kept);
      out.append("\xEF\xBF\xBD");
      kept = i + step.length;
    }
    i += step.length;
  }
  out.append(bytes.data() + kept, bytes.size() - kept);
  return out;
}

}  // namespace detail

std::string percent_encode(std::string_view input, PercentEncodeSet set) {
  const std::string text = detail::scrub_utf8(input);
  std::string out;
  out.reserve(text.size());
  detail::append_encoded_run(out, text, set);
  return out;
}

namespace {

// Percent-decodes `input` onto `out`; with `plus_is_blank`, "+" is a blank
// first, as form-encoded text writes it.
void append_decoded(std::string& out, std::string_view input, bool plus_is_blank) {
  // Decoding never lengthens the text: written straight into room of the
  // input's size, not one append per escape.
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + input.size(), [&](char* buf, std::size_t) {
    char* w = buf + at;
    const char* r = input.data();
    const char* const end = r + input.size();
    while (r < end) {
      const char c = *r;
      if (c == '%' && end - r > 2) {
        const int hi = text::hex_digit_value(r[1]);
        const int lo = text::hex_digit_value(r[2]);
        if (hi >= 0 && lo >= 0) {
          *w++ = static_cast<char>(hi * 16 + lo);
          r += 3;
          continue;
        }
      }
      *w++ = c == '+' && plus_is_blank ? ' ' : c;
      ++r;
    }
    return static_cast<std::size_t>(w - buf);
  });
}

// Form-encoded name or value: blanks for "+", escapes decoded, then
// ill-formed UTF-8 replaced.
std::string decode_form_part(std::string_view part) {
  std::string decoded;
  decoded.reserve(part.size());
  append_decoded(decoded, part, true);
  if (detail::is_valid_utf8(decoded)) return decoded;
  return detail::scrub_utf8(decoded);
}

}  // namespace

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  append_decoded(out, input, false);
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(static_cast<std::size_t>(std::count(input.begin(), input.end(), '&')) + 1);
  while (!input.empty()) {
    const std::size_t amp = input.find('&');
    std::string_view sequence = input.substr(0, amp);
    input = amp == std::string_view::npos ? std::string_view{} : input.substr(amp + 1);
    if (sequence.empty()) continue;
    const std::size_t eq = sequence.find('=');
    const std::string_view name = sequence.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view{} : sequence.substr(eq + 1);
    out.emplace_back(decode_form_part(name), decode_form_part(value));
  }
  return out;
}

}  // namespace tovra::url
