#pragma once
// The fixed beginnings of a candidate's failure texts. The automatic choice
// moves on by the failure's kind; the texts keep these beginnings all the
// same (the log and the user tell a server that failed its check by them),
// and no other failure may start like one.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "desktop/state/ports/connection_runtime.h"

namespace tovra::test {

inline constexpr std::array<std::string_view, 4> kCandidateFailurePrefixes{
    "candidate server failed HTTP GET before switch", "local proxy opened, but a full HTTPS request through it failed",
    "sing-box started but internet is not reachable through the tunnel:",
    "AmneziaWG started but internet is not reachable through the tunnel:"};

// A sidecar that ended before its port opened: "{Xray|Hysteria} did not
// start: local ping proxy did not open 127.0.0.1:{port}: the process exited
// (...)", and what it said.
inline bool reads_as_sidecar_ended(std::string_view text) {
  for (std::string_view core : {"Xray", "Hysteria"}) {
    const std::string lead = std::string(core) + " did not start: local ping proxy did not open 127.0.0.1:";
    if (!text.starts_with(lead)) continue;
    std::string_view rest = text.substr(lead.size());
    const std::size_t digits = rest.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string_view::npos) return false;
    return rest.substr(digits).starts_with(": the process exited (");
  }
  return false;
}

inline bool begins_as_candidate_failure(std::string_view text) {
  for (std::string_view prefix : kCandidateFailurePrefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return reads_as_sidecar_ended(text);
}

// A failed start is the candidate's exactly when its text begins with one of
// the fixed beginnings, or tells of a sidecar that ended at its start.
inline void expect_kind_matches_text(const state::StartResult& started) {
  if (started) return;
  const state::StartFailure& failure = started.error();
  EXPECT_EQ(failure.kind == state::StartFailureKind::Candidate, begins_as_candidate_failure(failure.error.message))
      << failure.error.message;
}

}  // namespace tovra::test
