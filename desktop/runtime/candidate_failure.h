#pragma once
// Which connect failures are the server's own: the candidate did not pass its
// check (before a switch, through the new local proxy, or through the new
// tunnel). The automatic server choice moves on to the next candidate on
// exactly these; any other failure (a refused setting, a missing core, a bad
// configuration) would fail the same way again.

#include <array>
#include <string_view>

#include "desktop/runtime/messages.h"

namespace tovra::runtime {

// Compared byte for byte at the start of the error text.
inline constexpr std::array<std::string_view, 4> kCandidateFailurePrefixes{
    msg::kCandidateFailed, msg::kLocalProxyFailed, msg::kTunnelUnreachable, msg::kAwgTunnelUnreachable};

inline bool is_candidate_failure(std::string_view error) {
  for (std::string_view prefix : kCandidateFailurePrefixes) {
    if (error.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace tovra::runtime
