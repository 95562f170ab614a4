#include "desktop/runtime/probes/fastest_measurement.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>

#include "common/sync/fifo_mutex.h"
#include "desktop/log/app_log.h"
#include "desktop/runtime/probes/probe_runner.h"
#include "desktop/state/records/engine_choice.h"
#include "desktop/state/records/probe_rules.h"
#include "desktop/state/records/setting_choices.h"
#include "desktop/state/records/settings.h"
#include "desktop/state/store/snapshot.h"
#include "platform/process_mode.h"

namespace tovra::runtime {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kFreshWithAnswers = std::chrono::seconds(300);
constexpr auto kFreshWithout = std::chrono::seconds(60);

bool valid_latency(std::uint64_t ms) { return ms >= 1 && ms < kNoAnswerLatencyMs; }

std::vector<ProbeResult> cached_results(const state::FastestCache& cache) {
  std::vector<ProbeResult> out;
  out.reserve(cache.latencies.size());
  for (const auto& [id, ms] : cache.latencies) out.push_back({id, ms});
  return out;
}

// Forgets results kept under another key.
void key_cache(state::FastestCache& cache, std::uint64_t key) {
  if (cache.fingerprint == key) return;
  cache.latencies.clear();
  cache.measured_at.reset();
  cache.fingerprint = key;
}

// Lets go of fastest_running however the background measurement ends, so a
// failed one never keeps every later one from starting.
class RunningFlag {
 public:
  explicit RunningFlag(std::atomic<bool>& flag) : flag_(flag) {}
  RunningFlag(const RunningFlag&) = delete;
  RunningFlag& operator=(const RunningFlag&) = delete;
  ~RunningFlag() { flag_.store(false); }

 private:
  std::atomic<bool>& flag_;
};

}  // namespace

bool fastest_cache_is_fresh(const state::FastestCache& cache, Clock::time_point now) {
  if (!cache.measured_at) return false;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *cache.measured_at);
  bool answered = false;
  for (const auto& [id, ms] : cache.latencies) answered = answered || valid_latency(ms);
  return age < (answered ? kFreshWithAnswers : kFreshWithout);
}

std::vector<ProbeResult> measure_fastest(state::AppHandle& app, state::TovraAppState& state,
                                         const std::vector<state::TovraServer>& servers,
                                         const state::TovraSettings& settings,
                                         std::optional<Clock::time_point> not_before) {
  state::TovraSettings probe_settings = settings;
  probe_settings.ping_method = std::string(state::text_of(state::PingMethod::http_get));
  const std::uint64_t key = app.runtime.fastest_fingerprint(servers, probe_settings);

  const sync::FifoGuard measuring(state.fastest_lock);
  enum class Cached { Stale, Fresh, Outdated };
  std::vector<ProbeResult> fresh;
  Cached found = state.fastest_cache.with([&](const state::FastestCache& cache) {
    if (cache.fingerprint != key) return Cached::Outdated;
    if (!fastest_cache_is_fresh(cache)) return Cached::Stale;
    if (not_before && (!cache.measured_at || *cache.measured_at < *not_before)) return Cached::Stale;
    fresh = cached_results(cache);
    return Cached::Fresh;
  });
  if (found == Cached::Fresh) return fresh;
  if (found == Cached::Outdated) {
    // A cache keyed for something else is keyed anew when what was given is
    // what the state holds now; given servers or settings that are no longer
    // current get no answer.
    const bool rekeyed = state.data.with([&](const state::AppStateData& d) {
      if (app.runtime.fastest_fingerprint(d.servers, d.settings) != key) return false;
      state.fastest_cache.with([key](state::FastestCache& cache) { key_cache(cache, key); });
      return true;
    });
    if (!rekeyed) return {};
  }

  log::append_app_log(state.paths.logs_dir, "fastest sweep start servers=" + std::to_string(servers.size()));
  std::vector<ProbeResult> measured = ping_servers_concurrently(app, state, servers, probe_settings);
  const bool stored = state.fastest_cache.with([&](state::FastestCache& cache) {
    if (cache.fingerprint != key) return false;
    cache.measured_at = Clock::now();
    cache.latencies.clear();
    cache.latencies.reserve(measured.size());
    for (const ProbeResult& r : measured) cache.latencies.emplace_back(r.server_id, r.latency_ms);
    return true;
  });
  if (!stored) return {};
  return measured;
}

void maybe_start_fastest_measurement(state::AppHandle& app, state::TovraAppState& state) {
  if (platform::is_safe_ui_qa() || state.shutdown_started.load()) return;
  struct Work {
    state::ServerList servers;
    state::TovraSettings settings;
  };
  std::optional<Work> work = state.data.with([&](const state::AppStateData& d) -> std::optional<Work> {
    if (!d.settings.fastest_enabled && state::ping_method(d.settings) != state::PingMethod::http_get) {
      return std::nullopt;
    }
    if (d.connecting || d.core_process || d.awg_runtime) return std::nullopt;
    auto it = d.servers.begin();
    std::optional<state::TovraServer> first = state::next_non_awg_server(it, d.servers.end());
    if (!first) return std::nullopt;
    if (state.fastest_cache.with([](const state::FastestCache& c) { return fastest_cache_is_fresh(c); })) {
      return std::nullopt;
    }
    if (state.fastest_running.exchange(true)) return std::nullopt;
    // A list without AmneziaWG servers is measured as it is installed: a
    // copy of every server would double a long list's memory for as long
    // as the measurement runs.
    if (std::ranges::none_of(d.servers, [](const state::TovraServer& s) { return state::is_awg_engine_server(s); })) return Work{d.servers, d.settings};
    std::vector<state::TovraServer> measured;
    measured.push_back(std::move(*first));
    while (std::optional<state::TovraServer> next = state::next_non_awg_server(it, d.servers.end())) {
      measured.push_back(std::move(*next));
    }
    return Work{std::move(measured), d.settings};
  });
  if (!work) return;
  try {
    app.pool.submit([&app, &state, w = std::move(*work)]() mutable {
      fastest_measurement_task(app, state, w.servers, std::move(w.settings));
    });
  } catch (...) {
    state.fastest_running.store(false);
    throw;
  }
}

void fastest_measurement_task(state::AppHandle& app, state::TovraAppState& state, const state::ServerList& servers,
                              state::TovraSettings settings) {
  {
    const RunningFlag running(state.fastest_running);
    (void)measure_fastest(app, state, servers.items(), settings, std::nullopt);
  }
  if (!state.shutdown_started.load()) state::push_snapshot(app, state);
}

void refresh_fastest_cache_key(state::AppHandle& app, state::TovraAppState& state) {
  // The data lock stays held across the reset, so no commit can slip in
  // between computing the key and storing it.
  state.data.with([&](const state::AppStateData& d) {
    const std::uint64_t key = app.runtime.fastest_fingerprint(d.servers, d.settings);
    state.fastest_cache.with([key](state::FastestCache& cache) { key_cache(cache, key); });
  });
  maybe_start_fastest_measurement(app, state);
}

}  // namespace tovra::runtime
