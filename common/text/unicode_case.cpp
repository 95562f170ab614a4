// Unicode lower-casing and the Alphabetic property from our own tables, so
// every OS gives the same answers (see scripts/gen-unicode-tables.py).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "common/text/text.h"

namespace tovra::text {

namespace {

struct LowerRun {
  std::uint32_t word;  // first code point, shape and count (see the tables)
  std::int32_t value;  // delta, or index into kLowerSpecial
};

struct LowerSpecial {
  char32_t cps[3];
};

#include "common/text/unicode_tables.inc"

constexpr std::uint32_t kFirstMask = 0x1FFFFF;
constexpr std::uint32_t kStep2Bit = 1u << 21;
constexpr std::uint32_t kSpecialBit = 1u << 22;
constexpr int kCountShift = 24;

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kSmallSigma = 0x03C3;
constexpr char32_t kFinalSigma = 0x03C2;
// Stands for a byte that starts no well-formed sequence.
constexpr char32_t kInvalid = 0xFFFFFFFF;

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighBits = kOnes * 0x80;

template <std::size_t N>
bool in_set(const std::uint32_t (&bounds)[N], char32_t cp) {
  // Boundaries alternate start / end+1: inside when an odd number are <= cp.
  const auto* it = std::upper_bound(std::begin(bounds), std::end(bounds), static_cast<std::uint32_t>(cp));
  return ((it - std::begin(bounds)) & 1) != 0;
}

bool is_cased(char32_t cp) {
  if (cp < 0x80) return static_cast<char32_t>((cp | 0x20) - 'a') < 26;
  return in_set(kCasedBounds, cp);
}

bool is_case_ignorable(char32_t cp) { return in_set(kCaseIgnorableBounds, cp); }

// Lower-cases eight ASCII bytes at once; no byte carries into its neighbour
// because every byte is below 0x80.
std::uint64_t ascii_lower8(std::uint64_t w) {
  const std::uint64_t at_least_a = w + kOnes * (0x80 - 'A');
  const std::uint64_t above_z = w + kOnes * (0x80 - 'Z' - 1);
  return w | ((at_least_a & ~above_z & kHighBits) >> 2);
}

std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Decodes at pos and advances; kInvalid (one byte consumed) when malformed.
char32_t decode(std::string_view s, std::size_t& pos) {
  const std::size_t start = pos;
  const char32_t cp = next_code_point(s, pos);
  return (cp == U'\uFFFD' && pos - start == 1) ? kInvalid : cp;
}

// Decodes the code point that ends at `end` and moves `end` to its start.
// `end` must be a boundary of the forward decoding, and the result agrees
// with it: a byte that no well-formed sequence ending at `end` covers is
// invalid on its own.
char32_t decode_before(std::string_view s, std::size_t& end) {
  const std::size_t limit = end >= 4 ? end - 4 : 0;
  std::size_t start = end - 1;
  while (start > limit && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t pos = start;
  const char32_t cp = decode(s, pos);
  if (cp != kInvalid && pos == end) {
    end = start;
    return cp;
  }
  --end;
  return kInvalid;
}

// Final_Sigma: a cased letter before (past case-ignorable characters) and none
// after. Each scan stops at the first character that is not case-ignorable,
// so a string is scanned at most twice over in all.
bool is_final_sigma(std::string_view s, std::size_t sigma_begin, std::size_t sigma_end) {
  bool cased_before = false;
  for (std::size_t end = sigma_begin; end > 0;) {
    const char32_t cp = decode_before(s, end);
    if (cp == kInvalid) break;
    if (!is_case_ignorable(cp)) {
      cased_before = is_cased(cp);
      break;
    }
  }
  if (!cased_before) return false;
  for (std::size_t pos = sigma_end; pos < s.size();) {
    const char32_t cp = decode(s, pos);
    if (cp == kInvalid) return true;
    if (!is_case_ignorable(cp)) return !is_cased(cp);
  }
  return true;
}

char* put_utf8(char* p, char32_t cp) {
  if (cp < 0x80) {
    *p++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *p++ = static_cast<char>(0xC0 | (cp >> 6));
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *p++ = static_cast<char>(0xE0 | (cp >> 12));
    *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *p++ = static_cast<char>(0xF0 | (cp >> 18));
    *p++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return p;
}

// Writes the lower-case of one code point (the context-free mapping).
char* put_lower(char* p, char32_t cp) {
  const auto* it = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), cp,
                                    [](char32_t c, const LowerRun& run) { return c < (run.word & kFirstMask); });
  if (it == std::begin(kLowerRuns)) return put_utf8(p, cp);
  const LowerRun& run = *(it - 1);
  const std::uint32_t offset = cp - (run.word & kFirstMask);
  const std::uint32_t count = (run.word >> kCountShift) + 1;
  const bool step2 = (run.word & kStep2Bit) != 0;
  if (step2 ? ((offset & 1) != 0 || offset / 2 >= count) : offset >= count) return put_utf8(p, cp);
  if ((run.word & kSpecialBit) != 0) {
    for (char32_t c : kLowerSpecial[run.value].cps) {
      if (c != 0) p = put_utf8(p, c);
    }
    return p;
  }
  return put_utf8(p, static_cast<char32_t>(static_cast<std::int32_t>(cp) + run.value));
}

}  // namespace

std::string unicode_lower(std::string_view s) {
  const std::size_t n = s.size();
  const char* in = s.data();

  // Lower-casing grows a code point to at most 1.5 times its bytes (the
  // generator checks this) and keeps ASCII and invalid bytes as long; size
  // the buffer from the first byte that is not ASCII.
  std::size_t ascii = 0;
  while (ascii + 8 <= n && (load8(in + ascii) & kHighBits) == 0) ascii += 8;
  while (ascii < n && static_cast<unsigned char>(in[ascii]) < 0x80) ++ascii;
  const std::size_t rest = n - ascii;
  const std::size_t capacity = n + (rest + 1) / 2;

  std::string out;
  out.resize_and_overwrite(capacity, [&](char* buf, std::size_t) {
    char* p = buf;
    std::size_t pos = 0;
    while (pos < n) {
      if (pos + 8 <= n) {
        const std::uint64_t w = load8(in + pos);
        if ((w & kHighBits) == 0) {
          const std::uint64_t lowered = ascii_lower8(w);
          std::memcpy(p, &lowered, sizeof lowered);
          p += 8;
          pos += 8;
          continue;
        }
      }
      const auto b = static_cast<unsigned char>(in[pos]);
      if (b < 0x80) {
        *p++ = static_cast<char>(static_cast<unsigned>(b - 'A') < 26u ? b + 0x20 : b);
        ++pos;
        continue;
      }
      const std::size_t start = pos;
      const char32_t cp = decode(s, pos);
      if (cp == kInvalid) {
        *p++ = in[start];
      } else if (cp == kCapitalSigma) {
        p = put_utf8(p, is_final_sigma(s, start, pos) ? kFinalSigma : kSmallSigma);
      } else {
        p = put_lower(p, cp);
      }
    }
    return static_cast<std::size_t>(p - buf);
  });
  return out;
}

bool is_unicode_alphabetic(char32_t cp) {
  if (cp < 0x80) return static_cast<char32_t>((cp | 0x20) - 'a') < 26;
  return in_set(kAlphabeticBounds, cp);
}

}  // namespace tovra::text
