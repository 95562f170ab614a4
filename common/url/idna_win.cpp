// domain_to_ascii on Windows: the system's IDNA (IdnToAscii, normaliz), so
// the Windows build needs no ICU. Labels are converted one at a time so that
// the lenient conversion may keep empty and long labels as UTS #46 allows;
// ASCII labels need no system call at all.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <climits>
#include <string>
#include <vector>

#include "common/url/idna.h"

namespace tovra::url {
namespace {

bool is_ascii(std::wstring_view s) {
  for (const wchar_t c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

wchar_t lower(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

bool is_ldh(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'-'; }

bool has_ace_prefix(std::wstring_view label) {
  return label.size() >= 4 && lower(label[0]) == L'x' && lower(label[1]) == L'n' && label[2] == L'-' &&
         label[3] == L'-';
}

// UTS #46 label separators: the full stop and its ideographic and
// full-width forms.
bool is_separator(wchar_t c) { return c == L'.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61; }

std::optional<std::wstring> to_wide(std::string_view utf8) {
  if (utf8.empty()) return std::wstring();
  if (utf8.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  const int in = static_cast<int>(utf8.size());
  const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), in, nullptr, 0);
  if (size <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), in, out.data(), size) != size) {
    return std::nullopt;
  }
  return out;
}

// An "xn--" label must decode; IdnToUnicode checks the Punycode.
bool ace_label_decodes(const std::wstring& label) {
  wchar_t buffer[256];
  return ::IdnToUnicode(0, label.c_str(), static_cast<int>(label.size()), buffer, 256) > 0;
}

std::optional<std::wstring> label_to_ascii(const std::wstring& label, bool be_strict) {
  if (label.empty()) return label;
  if (is_ascii(label)) {
    std::wstring out;
    out.reserve(label.size());
    for (const wchar_t c : label) out += lower(c);
    if (be_strict) {
      for (const wchar_t c : out) {
        if (!is_ldh(c)) return std::nullopt;
      }
    }
    if (has_ace_prefix(out) && !ace_label_decodes(out)) return std::nullopt;
    return out;
  }
  const DWORD flags = be_strict ? IDN_USE_STD3_ASCII_RULES : 0;
  wchar_t buffer[256];
  const int size = ::IdnToAscii(flags, label.c_str(), static_cast<int>(label.size()), buffer, 256);
  if (size <= 0) return std::nullopt;
  std::wstring out(buffer, static_cast<std::size_t>(size));
  // Some versions count a terminating zero.
  while (!out.empty() && out.back() == L'\0') out.pop_back();
  for (wchar_t& c : out) c = lower(c);
  return out;
}

// The checks UTS #46 makes only with CheckHyphens and VerifyDnsLength, done
// on the Unicode label (hyphens) and on the result (lengths).
bool hyphens_ok(std::wstring_view label) {
  if (label.empty()) return true;
  if (label.front() == L'-' || label.back() == L'-') return false;
  return !(label.size() >= 4 && label[2] == L'-' && label[3] == L'-' && !has_ace_prefix(label));
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view utf8_domain, bool be_strict) {
  const auto wide = to_wide(utf8_domain);
  if (!wide) return std::nullopt;

  std::vector<std::wstring> labels(1);
  for (const wchar_t c : *wide) {
    if (is_separator(c)) {
      labels.emplace_back();
    } else {
      labels.back() += c;
    }
  }

  std::string out;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const bool root = i + 1 == labels.size() && i > 0;
    if (be_strict) {
      // A trailing dot (the root label) is the one empty label allowed.
      if (labels[i].empty() && !root) return std::nullopt;
      if (!hyphens_ok(labels[i])) return std::nullopt;
    }
    const auto ascii = label_to_ascii(labels[i], be_strict);
    if (!ascii) return std::nullopt;
    if (be_strict && ascii->size() > 63) return std::nullopt;
    if (i > 0) out += '.';
    for (const wchar_t c : *ascii) out += static_cast<char>(c);
  }
  if (be_strict) {
    const std::size_t length = !out.empty() && out.back() == '.' ? out.size() - 1 : out.size();
    if (length == 0 || length > 253) return std::nullopt;
  }
  return out;
}

}  // namespace tovra::url
