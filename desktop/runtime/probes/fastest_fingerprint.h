#pragma once
// The key of the fastest-measurement cache: which servers were measured and
// with which probe-relevant settings. A cached latency counts only while the
// key it was stored under is still the current one.

#include <cstdint>
#include <vector>

#include "desktop/runtime/probes/local_proxy_check.h"
#include "desktop/state/records/server.h"
#include "desktop/state/records/settings.h"

namespace tovra::runtime {

// SipHash-1-3 (keys 0) over ping_timeout_ms, the ping targets and the id and
// identity of every server the measurement probes, in list order. AmneziaWG
// servers are never measured and take no part; nor does the ping method,
// since the measurement always uses http_get.
std::uint64_t fastest_fingerprint(const std::vector<state::TovraServer>& servers, const state::TovraSettings& settings,
                                  const CheckEndpoints& endpoints);

}  // namespace tovra::runtime
