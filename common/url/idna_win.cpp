// domain_to_ascii on Windows, without ICU: the system's IDNA (IdnToAscii /
// IdnToUnicode, normaliz) maps and validates the characters, this file does
// the rest of UTS #46 non-transitional processing that the system leaves out
// or does otherwise (it may implement IDNA2003):
//  - the deviation characters (sharp s, final sigma, ZWJ, ZWNJ) stay in the
//    label instead of being mapped away, so labels are Punycode-encoded here;
//  - no combining mark at the start of a label;
//  - the CONTEXTJ rule for ZWJ/ZWNJ (after a virama; the Arabic joining
//    context of ZWNJ is not known here, so ZWNJ needs a virama too);
//  - the bidi rule (RFC 5893) with the system's bidi categories;
//  - the hyphen and DNS length checks of the strict conversion.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "common/text/utf16.h"
#include "common/url/idna.h"

namespace tovra::url {
namespace {

using Label = std::u32string;

bool is_ascii(const Label& s) {
  return std::all_of(s.begin(), s.end(), [](char32_t c) { return c < 0x80; });
}

char32_t lower(char32_t c) { return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c; }

bool is_ldh(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') || c == U'-'; }

bool has_ace_prefix(const Label& s) {
  return s.size() >= 4 && lower(s[0]) == U'x' && lower(s[1]) == U'n' && s[2] == U'-' && s[3] == U'-';
}

// UTS #46 label separators: the full stop and its ideographic and full-width forms.
bool is_separator(char32_t c) { return c == U'.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61; }

bool is_deviation(char32_t c) { return c == 0xDF || c == 0x3C2 || c == 0x200C || c == 0x200D; }

bool is_joiner(char32_t c) { return c == 0x200C || c == 0x200D; }

// Characters of canonical combining class 9 (virama) in the BMP.
bool is_virama(char32_t c) {
  static constexpr char32_t kViramas[] = {
      0x094D, 0x09CD, 0x0A4D, 0x0ACD, 0x0B4D, 0x0BCD, 0x0C4D, 0x0CCD, 0x0D3B, 0x0D3C, 0x0D4D, 0x0DCA,
      0x0E3A, 0x0EBA, 0x0F84, 0x1039, 0x103A, 0x1714, 0x1715, 0x1734, 0x17D2, 0x1A60, 0x1B44, 0x1BAA,
      0x1BAB, 0x1BF2, 0x1BF3, 0x2D7F, 0xA806, 0xA82C, 0xA8C4, 0xA953, 0xA9C0, 0xAAF6, 0xABED};
  return std::find(std::begin(kViramas), std::end(kViramas), c) != std::end(kViramas);
}

// A combining mark: the system flags precomposed letters as diacritic and
// non-spacing too, but as letters besides.
bool is_mark(char32_t c) {
  if (c >= 0x10000) return false;
  const wchar_t unit = static_cast<wchar_t>(c);
  WORD type = 0;
  if (!::GetStringTypeW(CT_CTYPE3, &unit, 1, &type)) return false;
  return (type & (C3_NONSPACING | C3_VOWELMARK)) != 0 && (type & C3_ALPHA) == 0;
}

// ---- UTF conversions --------------------------------------------------------

Label wide_to_label(std::wstring_view w) {
  Label out;
  for (std::size_t i = 0; i < w.size(); ++i) {
    const char32_t c = static_cast<char16_t>(w[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < w.size()) {
      const char32_t next = static_cast<char16_t>(w[i + 1]);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out += 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

std::wstring label_to_wide(const Label& label) {
  std::wstring out;
  for (const char32_t c : label) {
    if (c >= 0x10000) {
      out += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<wchar_t>(c);
    }
  }
  return out;
}

// ---- Punycode (RFC 3492) ------------------------------------------------------

constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;

std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

char digit_char(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

std::optional<std::string> punycode_encode(const Label& input) {
  std::string out;
  for (const char32_t c : input) {
    if (c < 0x80) out += static_cast<char>(c);
  }
  const std::size_t basic = out.size();
  std::size_t handled = basic;
  if (basic > 0) out += '-';
  std::uint32_t n = 0x80, delta = 0, bias = 72;
  while (handled < input.size()) {
    char32_t m = 0x10FFFF + 1;
    for (const char32_t c : input) {
      if (c >= n && c < m) m = c;
    }
    const std::uint64_t grow = static_cast<std::uint64_t>(m - n) * (handled + 1);
    if (delta + grow > UINT32_MAX) return std::nullopt;
    delta += static_cast<std::uint32_t>(grow);
    n = m;
    for (const char32_t c : input) {
      if (c < n && ++delta == 0) return std::nullopt;
      if (c != n) continue;
      std::uint32_t q = delta;
      for (std::uint32_t k = kBase;; k += kBase) {
        const std::uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
        if (q < t) break;
        out += digit_char(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      out += digit_char(q);
      bias = adapt(delta, static_cast<std::uint32_t>(handled + 1), handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

std::optional<Label> punycode_decode(std::string_view input) {
  Label out;
  const std::size_t dash = input.rfind('-');
  std::size_t pos = 0;
  if (dash != std::string_view::npos) {
    for (std::size_t i = 0; i < dash; ++i) out += static_cast<unsigned char>(input[i]);
    pos = dash + 1;
  }
  std::uint32_t n = 0x80, i = 0, bias = 72;
  while (pos < input.size()) {
    const std::uint32_t old_i = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      if (pos >= input.size()) return std::nullopt;
      const char c = input[pos++];
      std::uint32_t digit = 0;
      if (c >= 'a' && c <= 'z') {
        digit = static_cast<std::uint32_t>(c - 'a');
      } else if (c >= '0' && c <= '9') {
        digit = static_cast<std::uint32_t>(c - '0') + 26;
      } else {
        return std::nullopt;
      }
      if (digit > (UINT32_MAX - i) / w) return std::nullopt;
      i += digit * w;
      const std::uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
      if (digit < t) break;
      if (w > UINT32_MAX / (kBase - t)) return std::nullopt;
      w *= kBase - t;
    }
    const auto points = static_cast<std::uint32_t>(out.size() + 1);
    bias = adapt(i - old_i, points, old_i == 0);
    if (i / points > 0x10FFFF - n) return std::nullopt;
    n += i / points;
    i %= points;
    if (n < 0x80 || n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

// ---- the system's mapping ------------------------------------------------------

// Maps a run of characters the way the system's IDNA does (case, width,
// compatibility forms), or refuses it. STD3 is checked on the result, as
// UTS #46 does: the system's flag refuses non-ASCII symbols too.
std::optional<Label> system_map(const Label& run, bool be_strict) {
  const std::wstring wide = label_to_wide(run);
  wchar_t ascii[256];
  const int ascii_size =
      ::IdnToAscii(IDN_ALLOW_UNASSIGNED, wide.c_str(), static_cast<int>(wide.size()), ascii, 256);
  if (ascii_size <= 0) return std::nullopt;
  wchar_t mapped[256];
  const int mapped_size = ::IdnToUnicode(IDN_ALLOW_UNASSIGNED, ascii, ascii_size, mapped, 256);
  if (mapped_size <= 0) return std::nullopt;
  Label out = wide_to_label(std::wstring_view(mapped, static_cast<std::size_t>(mapped_size)));
  while (!out.empty() && out.back() == 0) out.pop_back();
  for (char32_t& c : out) c = lower(c);
  if (be_strict && std::any_of(out.begin(), out.end(), [](char32_t c) { return c < 0x80 && !is_ldh(c); })) {
    return std::nullopt;
  }
  return out;
}

// The Unicode form of a label: mapped, deviation characters kept.
std::optional<Label> map_label(const Label& label, bool be_strict) {
  Label out;
  Label run;
  for (const char32_t c : label) {
    if (!is_deviation(c)) {
      run += c;
      continue;
    }
    if (!run.empty()) {
      const auto mapped = system_map(run, be_strict);
      if (!mapped) return std::nullopt;
      out += *mapped;
      run.clear();
    }
    out += c;
  }
  if (!run.empty()) {
    const auto mapped = system_map(run, be_strict);
    if (!mapped) return std::nullopt;
    out += *mapped;
  }
  return out;
}

// UTS #46: a label must not begin with a combining mark.
bool starts_with_mark(const Label& label) { return !label.empty() && is_mark(label.front()); }

bool joiners_in_context(const Label& label) {
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (is_joiner(label[i]) && (i == 0 || !is_virama(label[i - 1]))) return false;
  }
  return true;
}

// ---- the bidi rule ---------------------------------------------------------------

enum class Bidi { L, R, EN, ES, ET, AN, CS, ON, NSM, Other };

Bidi bidi_class(char32_t c) {
  if (c >= 0x10000) return Bidi::ON;  // the system's table covers UTF-16 units only
  if (is_mark(c)) return Bidi::NSM;
  const wchar_t unit = static_cast<wchar_t>(c);
  WORD type = 0;
  if (!::GetStringTypeW(CT_CTYPE2, &unit, 1, &type)) return Bidi::Other;
  switch (type) {
    case C2_LEFTTORIGHT: return Bidi::L;
    case C2_RIGHTTOLEFT: return Bidi::R;
    case C2_EUROPENUMBER: return Bidi::EN;
    case C2_EUROPESEPARATOR: return Bidi::ES;
    case C2_EUROPETERMINATOR: return Bidi::ET;
    case C2_ARABICNUMBER: return Bidi::AN;
    case C2_COMMONSEPARATOR: return Bidi::CS;
    case C2_OTHERNEUTRAL: return Bidi::ON;
    // Combining marks and format characters have no direction of their own.
    case C2_NOTAPPLICABLE: return Bidi::NSM;
    default: return Bidi::Other;
  }
}

bool is_bidi_label(const Label& label) {
  return std::any_of(label.begin(), label.end(), [](char32_t c) {
    const Bidi b = bidi_class(c);
    return b == Bidi::R || b == Bidi::AN;
  });
}

bool satisfies_bidi_rule(const Label& label) {
  if (label.empty()) return true;
  std::vector<Bidi> classes;
  for (const char32_t c : label) classes.push_back(bidi_class(c));
  const bool rtl = classes.front() == Bidi::R;
  if (!rtl && classes.front() != Bidi::L) return false;
  auto last = classes.end();
  while (last != classes.begin() && *(last - 1) == Bidi::NSM) --last;
  if (last == classes.begin()) return false;
  const Bidi end = *(last - 1);
  bool has_en = false;
  bool has_an = false;
  for (const Bidi b : classes) {
    has_en = has_en || b == Bidi::EN;
    has_an = has_an || b == Bidi::AN;
    const bool common = b == Bidi::EN || b == Bidi::ES || b == Bidi::CS || b == Bidi::ET || b == Bidi::ON ||
                        b == Bidi::NSM;
    if (rtl && !(common || b == Bidi::R || b == Bidi::AN)) return false;
    if (!rtl && !(common || b == Bidi::L)) return false;
  }
  if (rtl) return (end == Bidi::R || end == Bidi::EN || end == Bidi::AN) && !(has_en && has_an);
  return end == Bidi::L || end == Bidi::EN;
}

// ---- labels ------------------------------------------------------------------------

bool hyphens_ok(const Label& label) {
  if (label.empty()) return true;
  if (label.front() == U'-' || label.back() == U'-') return false;
  return !(label.size() >= 4 && label[2] == U'-' && label[3] == U'-');
}

struct Converted {
  Label unicode;      // for the bidi rule
  std::string ascii;  // the output
};

std::optional<Converted> convert_label(const Label& label, bool be_strict) {
  if (label.empty()) return Converted{};
  if (is_ascii(label)) {
    Label lowered;
    for (const char32_t c : label) lowered += lower(c);
    std::string ascii(lowered.begin(), lowered.end());
    if (!has_ace_prefix(lowered)) {
      if (be_strict && !std::all_of(lowered.begin(), lowered.end(), is_ldh)) return std::nullopt;
      if (be_strict && !hyphens_ok(lowered)) return std::nullopt;
      return Converted{lowered, ascii};
    }
    // An ACE label must decode to a label that is valid and would encode
    // to exactly this again.
    const auto decoded = punycode_decode(std::string_view(ascii).substr(4));
    if (!decoded || decoded->empty() || is_ascii(*decoded)) return std::nullopt;
    const auto remapped = map_label(*decoded, be_strict);
    if (!remapped || *remapped != *decoded || !joiners_in_context(*decoded) || starts_with_mark(*decoded)) {
      return std::nullopt;
    }
    if (be_strict && !hyphens_ok(*decoded)) return std::nullopt;
    return Converted{*decoded, ascii};
  }
  const auto mapped = map_label(label, be_strict);
  if (!mapped || mapped->empty() || !joiners_in_context(*mapped) || starts_with_mark(*mapped)) return std::nullopt;
  if (be_strict && !hyphens_ok(*mapped)) return std::nullopt;
  if (is_ascii(*mapped)) return Converted{*mapped, std::string(mapped->begin(), mapped->end())};
  const auto encoded = punycode_encode(*mapped);
  if (!encoded) return std::nullopt;
  return Converted{*mapped, "xn--" + *encoded};
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view utf8_domain, bool be_strict) {
  const std::optional<std::u16string> units = text::utf8_to_utf16(utf8_domain);
  if (!units) return std::nullopt;
  const std::wstring wide(units->begin(), units->end());

  std::vector<Label> labels(1);
  for (const char32_t c : wide_to_label(wide)) {
    if (is_separator(c)) {
      labels.emplace_back();
    } else {
      labels.back() += c;
    }
  }

  std::vector<Converted> converted;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    // A trailing dot (the root label) is the one empty label strictness allows.
    const bool root = i + 1 == labels.size() && i > 0;
    if (be_strict && labels[i].empty() && !root) return std::nullopt;
    auto label = convert_label(labels[i], be_strict);
    if (!label) return std::nullopt;
    if (be_strict && label->ascii.size() > 63) return std::nullopt;
    converted.push_back(std::move(*label));
  }

  const bool bidi_domain =
      std::any_of(converted.begin(), converted.end(), [](const Converted& c) { return is_bidi_label(c.unicode); });
  std::string out;
  for (std::size_t i = 0; i < converted.size(); ++i) {
    if (bidi_domain && !satisfies_bidi_rule(converted[i].unicode)) return std::nullopt;
    if (i > 0) out += '.';
    out += converted[i].ascii;
  }
  if (be_strict) {
    const std::size_t length = !out.empty() && out.back() == '.' ? out.size() - 1 : out.size();
    if (length == 0 || length > 253) return std::nullopt;
  }
  return out;
}

}  // namespace tovra::url
