#pragma once
// Where the test double core is built: tests/support in the build tree, next
// to the folder of the running test binary.

#include <filesystem>

#include "platform/platform.h"

namespace tovra::test {

inline std::filesystem::path fakecore_path() {
  const auto self = platform::current_executable_path().value_or("");
  return self.parent_path().parent_path() / "support" / ("fakecore" + self.extension().string());
}

}  // namespace tovra::test
