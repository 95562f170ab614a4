#pragma once
// The fixed beginnings of a candidate's failure texts. The automatic choice
// moves on by the failure's kind; the texts keep these beginnings all the
// same (the log and the user tell a server that failed its check by them),
// and no other failure may start like one.

#include <gtest/gtest.h>

#include <array>
#include <string_view>

#include "desktop/state/ports/connection_runtime.h"

namespace tovra::test {

inline constexpr std::array<std::string_view, 4> kCandidateFailurePrefixes{
    "candidate server failed HTTP GET before switch", "local proxy opened, but a full HTTPS request through it failed",
    "sing-box started but internet is not reachable through the tunnel:",
    "AmneziaWG started but internet is not reachable through the tunnel:"};

inline bool begins_as_candidate_failure(std::string_view text) {
  for (std::string_view prefix : kCandidateFailurePrefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

// A failed start is the candidate's exactly when its text begins with one of
// the fixed beginnings.
inline void expect_kind_matches_text(const state::StartResult& started) {
  if (started) return;
  const state::StartFailure& failure = started.error();
  EXPECT_EQ(failure.kind == state::StartFailureKind::Candidate, begins_as_candidate_failure(failure.error.message))
      << failure.error.message;
}

}  // namespace tovra::test
