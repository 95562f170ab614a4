#pragma once
// Where the helper programs are built, found from the running test binary
// (build/tests/awg-service/X next to build/awg-service/), so that the paths
// hold under Wine as well.

#include <filesystem>
#include <string>

#include "platform/platform.h"

namespace tovra::awg::test {

inline std::filesystem::path built_helper(const std::string& stem) {
  const auto self = platform::current_executable_path().value_or("");
  return self.parent_path().parent_path().parent_path() / "awg-service" / (stem + self.extension().string());
}

inline std::filesystem::path test_helper() { return built_helper("tovra-awg-service-test"); }

}  // namespace tovra::awg::test
