#include "platform/windows/wide.h"

#include "common/text/utf16.h"

namespace tovra::platform::win {

// wchar_t is UTF-16 on Windows.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

std::optional<std::wstring> to_wide(std::string_view utf8) {
  std::optional<std::u16string> units = text::utf8_to_utf16(utf8);
  if (!units) return std::nullopt;
  return std::wstring(units->begin(), units->end());
}

std::string to_utf8(std::wstring_view wide) {
  const std::u16string units(wide.begin(), wide.end());
  return text::utf16_to_utf8(units);
}

}  // namespace tovra::platform::win
