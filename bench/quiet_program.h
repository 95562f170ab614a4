#pragma once
// What the benchmarks put beside the program's state where the measured
// work needs no more: a connection runtime that runs nothing (sing-box is
// not installed and nothing pings), no launch at login, no snapshot events;
// and the reporter that keeps each benchmark's time for the summary.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "desktop/state/ports/app_handle.h"
#include "desktop/state/ports/connection_runtime.h"
#include "desktop/state/ports/launch_at_login.h"
#include "desktop/state/ports/snapshot_sink.h"
#include "desktop/state/store/app_state.h"

namespace tovra::bench {

class QuietRuntime : public state::ConnectionRuntime {
 public:
  state::RuntimeParts core_status(state::TovraAppState&) override { return {}; }
  void teardown_runtime(state::TovraAppState&, state::RuntimeParts) override {}
  void hand_off_teardown(state::AppHandle&, state::TovraAppState&, state::RuntimeParts) override {}
  std::filesystem::path locate_sing_box(state::AppHandle&, state::TovraAppState& s) override {
    return s.paths.core_dir / "sing-box";
  }
  state::CoreReadiness core_readiness(state::AppHandle&, state::TovraAppState&, const state::TovraServer*) override {
    return {};
  }
  state::StartResult start_connection_runtime(state::AppHandle&, state::TovraAppState&, const state::TovraServer&,
                                              const state::TovraSettings&) override {
    return fail("nothing connects here");
  }
  void refresh_fastest_cache_key(state::AppHandle&, state::TovraAppState&) override {}
  std::uint64_t fastest_fingerprint(const std::vector<state::TovraServer>&, const state::TovraSettings&) override {
    return 0;
  }
  std::shared_ptr<const state::ServerProber> server_prober(state::AppHandle&, state::TovraAppState&) override {
    return nullptr;
  }
};

class NoLaunch : public state::LaunchAtLogin {
 public:
  Status apply_launch_at_login(bool) override { return ok(); }
};

class NoEvents : public state::SnapshotSink {
 public:
  void emit_snapshot(const state::AppSnapshot&) override {}
};

// Keeps each benchmark's time per iteration in milliseconds (a single run,
// or the median of repeated runs), by function name.
class TimeKeeper : public benchmark::ConsoleReporter {
 public:
  // Plain text: a reporter of our own does not follow --benchmark_color.
  TimeKeeper() : ConsoleReporter(OO_Tabular) {}
  std::map<std::string, double> ms;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const bool wanted = r.run_type == Run::RT_Iteration || r.aggregate_name == "median";
      if (wanted && r.iterations > 0) {
        ms[r.run_name.function_name] = r.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(benchmark::kMillisecond) /
                                       benchmark::GetTimeUnitMultiplier(r.time_unit);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace tovra::bench
