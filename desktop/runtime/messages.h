#pragma once
// The user-facing texts of the connection runtime, kept together so the
// wording is reviewed in one place.

#include <string>
#include <string_view>

namespace tovra::runtime::msg {

inline constexpr std::string_view kRuntimeUnavailable = "the connection runtime is not available in this build";

// "failed to remove Windows proxy lease {file}: {cause}"
inline std::string proxy_lease_not_removed(std::string_view file, std::string_view cause) {
  return "failed to remove Windows proxy lease " + std::string(file) + ": " + std::string(cause);
}

}  // namespace tovra::runtime::msg
