#pragma once
// Shared set-up of the fuzz targets: protection keys in a folder of the run,
// and a check that aborts (so the fuzzer records the input) when a property
// does not hold.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace tovra::fuzz {

inline void use_private_key_folder() {
  const auto dir = std::filesystem::temp_directory_path() / ("tovra-fuzz-keys-" + std::to_string(::getpid()));
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
}

inline void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
  }
}

}  // namespace tovra::fuzz
