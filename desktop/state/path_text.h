#pragma once
// A path as the UTF-8 text that replies carry.

#include <exception>
#include <filesystem>
#include <string>

#include "common/result.h"

namespace tovra::state {

// The narrow string() would use the ANSI code page on Windows; u8string()
// throws there for a name that is not valid UTF-16.
inline Result<std::string> path_text(const std::filesystem::path& path) {
  try {
    const std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
  } catch (const std::exception&) {
    return fail("the path cannot be written as UTF-8 text");
  }
}

}  // namespace tovra::state
