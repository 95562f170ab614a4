#pragma once
// UTF-8 <-> UTF-16, for the system interfaces that take UTF-16 (the Win32 W
// functions, the system's IDNA).

#include <optional>
#include <string>
#include <string_view>

namespace tovra::text {

// Absent when `utf8` is not valid UTF-8 (as `is_valid_utf8` decides), so
// that a name or path never reaches the system with replacement characters.
std::optional<std::u16string> utf8_to_utf16(std::string_view utf8);

// Unpaired surrogates (possible in names the system hands out) become U+FFFD.
std::string utf16_to_utf8(std::u16string_view utf16);

}  // namespace tovra::text
