#pragma once
// UTF-8 <-> UTF-16 at the Win32 edge. Our strings are UTF-8; the W functions
// take and give UTF-16.

#include <optional>
#include <string>
#include <string_view>

namespace tovra::platform::win {

// Absent when `utf8` is not valid UTF-8 (the W calls would otherwise get
// replacement characters in names and paths).
std::optional<std::wstring> to_wide(std::string_view utf8);

// Unpaired surrogates (possible in names Windows hands out) become U+FFFD.
std::string to_utf8(std::wstring_view wide);

}  // namespace tovra::platform::win
