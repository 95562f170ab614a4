#pragma once
// Paths as UTF-8 text and back. The narrow string() of a path would use the
// ANSI code page on Windows; u8string() throws there for a name that is not
// valid UTF-16.

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tovra::text {

inline Result<std::string> path_text(const std::filesystem::path& path) {
  try {
    const std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
  } catch (const std::exception&) {
    return fail("the path cannot be written as UTF-8 text");
  }
}

// The UTF-8 text of a path for messages and logs; empty for a name that has
// no UTF-8 form (never the ANSI code page's guess).
inline std::string shown_path(const std::filesystem::path& path) { return path_text(path).value_or(std::string()); }

inline std::filesystem::path utf8_path(std::string_view utf8) {
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

}  // namespace tovra::text
