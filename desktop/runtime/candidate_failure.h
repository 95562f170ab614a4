#pragma once
// Whether a failed connect was the candidate server's: it failed one of the
// checks that prove a server carries traffic (the HTTP check before a
// switch, the HTTPS check through the new local proxy, the tunnel's
// reachability), or no candidate passed them. Such a failure may pass with
// the network or with another server; any other (a refused setting, a
// missing or untrusted core, a configuration the core rejects) would repeat
// exactly.

#include <string_view>

#include "desktop/runtime/messages.h"

namespace tovra::runtime {

inline bool is_candidate_failure(std::string_view text) {
  for (std::string_view prefix : {msg::kCandidateFailed, msg::kLocalProxyFailed, msg::kTunnelUnreachable,
                                  msg::kAwgTunnelUnreachable, msg::kNoServerPassed}) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace tovra::runtime
