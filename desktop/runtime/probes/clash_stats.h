#pragma once
// The traffic counters of the running connection, read from sing-box's
// local control API (the Clash-compatible HTTP API on 127.0.0.1, behind the
// process's bearer secret) at the port its configuration gave it.

#include <chrono>
#include <cstdint>

#include "common/json/value.h"
#include "common/result.h"
#include "desktop/state/store/app_state.h"

namespace tovra::runtime {

inline constexpr std::chrono::milliseconds kClashStatsLimit{900};

struct ClashTotals {
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  std::uint64_t connections = 0;
  bool operator==(const ClashTotals&) const = default;
};

// The totals of a /connections reply: uploadTotal (else upload_total),
// downloadTotal (else download_total), as plain non-negative integers, and
// the length of the connections array; 0 for each value missing or of
// another form (the second key is read only when the first is absent), and
// all 0 for a value that is not an object.
ClashTotals read_clash_totals(const json::Value& reply);

// One read of the counters into the data record. With the control API
// switched off, nothing happens. Otherwise the running core's API is asked;
// a failure is kept as last_stats_error ("stats unavailable: {}" for no
// answer, no running API or a status other than 2xx, "stats parse failed:
// {}" for a body that is not JSON) and returned, the counters keeping their
// values. Replies are applied in the order their requests were made, and
// never to another connection than the one asked.
Status fetch_clash_stats(state::TovraAppState& state);

}  // namespace tovra::runtime
