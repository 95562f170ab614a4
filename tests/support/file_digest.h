#pragma once
// The SHA-256 of a file's bytes in lower-case hex, the form the program's
// core pins and staging records use.

#include <filesystem>
#include <string>

#include "common/text/text.h"
#include "platform/platform.h"
#include "tests/support/temp_dir.h"

namespace tovra::test {

inline std::string digest_of(const std::filesystem::path& file) {
  return text::hex_lower(platform::sha256(read_all(file)));
}

}  // namespace tovra::test
