#pragma once
// A path as the UTF-8 text that replies and registry values carry.

#include <filesystem>
#include <string>

#include "common/result.h"

namespace tovra::shell {

inline Result<std::string> path_text(const std::filesystem::path& path) {
  // The narrow string() would use the ANSI code page on Windows; u8string()
  // throws for a name that is not valid UTF-16 there.
  try {
    const std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
  } catch (const std::exception&) {
    return fail("the path cannot be written as UTF-8 text");
  }
}

}  // namespace tovra::shell
