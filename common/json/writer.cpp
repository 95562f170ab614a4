#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/json/value.h"
#include "common/text/hex.h"

namespace tovra::json {

namespace {

// True when one of the eight bytes of `w` is below 0x20, a quote or a
// backslash (the bytes that need an escape).
inline bool word_needs_escape(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  return below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'));
}

}  // namespace

// Index of the first byte that needs an escape, or s.size().
std::size_t first_escape(std::string_view s) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes a step: a byte below 0x20 (compared as signed, after
  // moving 0x00..0x1F to the bottom of the signed range), a quote or a
  // backslash marks the block, whose byte-wise scan below finds it.
  const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i space = _mm_set1_epi8(static_cast<char>(0x20 ^ 0x80));
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const __m128i marked = _mm_or_si128(_mm_cmplt_epi8(_mm_xor_si128(block, bias), space),
                                        _mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)));
    if (_mm_movemask_epi8(marked) != 0) break;
  }
#endif
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (word_needs_escape(w)) break;
  }
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"' || c == '\\') return i;
  }
  return i;
}

void write_string(std::string& out, std::string_view s) {
  std::size_t i = first_escape(s);
  if (i == s.size()) {
    // The common case: no escapes, so one copy between the quotes.
    const std::size_t at = out.size();
    out.resize(at + s.size() + 2);
    char* p = out.data() + at;
    p[0] = '"';
    std::memcpy(p + 1, s.data(), s.size());
    p[s.size() + 1] = '"';
    return;
  }
  out += '"';
  out.append(s.data(), i);
  // Texts with many escapes (a whole file kept in a journal) are written in
  // slices straight into room for the worst case, six bytes per input byte,
  // instead of one append per escape.
  constexpr std::size_t kSlice = 4096;
  while (i < s.size()) {
    const std::size_t n = std::min(kSlice, s.size() - i);
    const std::size_t at = out.size();
    out.resize_and_overwrite(at + n * 6, [&](char* buf, std::size_t) {
      char* w = buf + at;
      const char* r = s.data() + i;
      const char* const end = r + n;
      while (r < end) {
        if (end - r >= 8) {
          std::uint64_t word;
          std::memcpy(&word, r, 8);
          if (!word_needs_escape(word)) {
            std::memcpy(w, r, 8);
            w += 8;
            r += 8;
            continue;
          }
        }
        const auto c = static_cast<unsigned char>(*r++);
        if (c >= 0x20 && c != '"' && c != '\\') {
          *w++ = static_cast<char>(c);
          continue;
        }
        *w++ = '\\';
        switch (c) {
          case '"': *w++ = '"'; break;
          case '\\': *w++ = '\\'; break;
          case '\b': *w++ = 'b'; break;
          case '\t': *w++ = 't'; break;
          case '\n': *w++ = 'n'; break;
          case '\f': *w++ = 'f'; break;
          case '\r': *w++ = 'r'; break;
          default:
            *w++ = 'u';
            *w++ = '0';
            *w++ = '0';
            *w++ = text::kLowerHexDigits[c >> 4];
            *w++ = text::kLowerHexDigits[c & 0x0F];
        }
      }
      return static_cast<std::size_t>(w - buf);
    });
    i += n;
  }
  out += '"';
}

// Shortest round-trip digits laid out the way Ryu's pretty printer does:
// plain notation for 1e-5 <= |d| < 1e16 (always with a fraction), else
// scientific without a plus sign.
void write_float(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (std::signbit(d)) out += '-';
  d = std::fabs(d);
  if (d == 0.0) {
    out += "0.0";
    return;
  }
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // position of the decimal point relative to the digits
  if (kk >= length && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

namespace {

void write_unsigned(std::string& out, std::uint64_t n) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

void write_signed(std::string& out, std::int64_t n) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

void write_scalar(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Value::Kind::Unsigned: write_unsigned(out, v.as_unsigned()); break;
    case Value::Kind::Signed: write_signed(out, v.as_signed()); break;
    case Value::Kind::Float: write_float(out, v.as_float()); break;
    case Value::Kind::String: write_string(out, v.as_string()); break;
    default: break;
  }
}

}  // namespace

void write_compact(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Array: {
      out += '[';
      bool first = true;
      for (const Value& item : v.as_array()) {
        if (!first) out += ',';
        first = false;
        write_compact(out, item);
      }
      out += ']';
      break;
    }
    case Value::Kind::Object: {
      out += '{';
      bool first = true;
      for (const Member& m : v.as_object()) {
        if (!first) out += ',';
        first = false;
        write_string(out, m.key);
        out += ':';
        write_compact(out, m.value);
      }
      out += '}';
      break;
    }
    default:
      write_scalar(out, v);
  }
}

std::string to_compact(const Value& v) {
  std::string out;
  write_compact(out, v);
  return out;
}

void write_newline_indent(std::string& out, int level) {
  out += '\n';
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

void write_indented(std::string& out, const Value& v, int level) {
  switch (v.kind()) {
    case Value::Kind::Array: {
      const Array& items = v.as_array();
      if (items.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const Value& item : items) {
        if (!first) out += ',';
        first = false;
        write_newline_indent(out, level + 1);
        write_indented(out, item, level + 1);
      }
      write_newline_indent(out, level);
      out += ']';
      break;
    }
    case Value::Kind::Object: {
      const Object& obj = v.as_object();
      if (obj.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (const Member& m : obj) {
        if (!first) out += ',';
        first = false;
        write_newline_indent(out, level + 1);
        write_string(out, m.key);
        out += ": ";
        write_indented(out, m.value, level + 1);
      }
      write_newline_indent(out, level);
      out += '}';
      break;
    }
    default:
      write_scalar(out, v);
  }
}

void write_compact_text_indented(std::string& out, std::string_view text, int level) {
  // The compact text is the value's one text: each bracket, comma and colon
  // outside a string is where write_indented breaks or spaces the line.
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* run = p;
  while (p < end) {
    switch (*p) {
      case '"': {
        // To the closing quote: one not escaped by an odd run of backslashes.
        ++p;
        while (p < end) {
          const char* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
          if (quote == nullptr) {
            p = end;
            break;
          }
          const char* slashes = quote;
          while (slashes > p && slashes[-1] == '\\') --slashes;
          p = quote + 1;
          if ((quote - slashes) % 2 == 0) break;
        }
        continue;
      }
      case '{':
      case '[': {
        const char close = *p == '{' ? '}' : ']';
        if (p + 1 < end && p[1] == close) {
          p += 2;  // "{}" and "[]" stay as they are
          continue;
        }
        out.append(run, static_cast<std::size_t>(p + 1 - run));
        write_newline_indent(out, ++level);
        run = ++p;
        continue;
      }
      case '}':
      case ']':
        out.append(run, static_cast<std::size_t>(p - run));
        write_newline_indent(out, --level);
        run = p++;
        continue;
      case ',':
        out.append(run, static_cast<std::size_t>(p + 1 - run));
        write_newline_indent(out, level);
        run = ++p;
        continue;
      case ':':
        out.append(run, static_cast<std::size_t>(p + 1 - run));
        out += ' ';
        run = ++p;
        continue;
      default:
        ++p;
    }
  }
  out.append(run, static_cast<std::size_t>(end - run));
}

std::string to_indented(const Value& v) {
  std::string out;
  write_indented(out, v, 0);
  return out;
}

}  // namespace tovra::json
