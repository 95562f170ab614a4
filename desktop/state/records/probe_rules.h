#pragma once
// The small rules shared by the probes and the commands around them: which
// settings key a probe result, and which servers the background fastest
// measurement takes (AmneziaWG servers are never measured).

#include <optional>

#include "desktop/state/records/engine_choice.h"
#include "desktop/state/records/server.h"
#include "desktop/state/records/settings.h"

namespace tovra::state {

// The settings of the probe role (the method, its time limit and both target
// addresses), compared exactly: results measured under other values no
// longer hold.
bool same_probe_settings(const TovraSettings& a, const TovraSettings& b);

// Moves `it` past the AmneziaWG servers and returns a copy of the next
// other server (leaving `it` after it), or nothing at `end`.
template <class It>
std::optional<TovraServer> next_non_awg_server(It& it, It end) {
  for (; it != end; ++it) {
    if (is_awg_engine_server(*it)) continue;
    TovraServer found = *it;
    ++it;
    return found;
  }
  return std::nullopt;
}

}  // namespace tovra::state
