#include "desktop/runtime/probes/probe_runner.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include "desktop/runtime/messages.h"
#include "desktop/runtime/probes/server_probe.h"

namespace tovra::runtime {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The window's waits wake this often to notice a quit.
constexpr milliseconds kShutdownPoll{100};
constexpr milliseconds kHttpExtra{10'000};

// Where the probes of one run leave their outcomes. Shared with the
// probes, so an abandoned probe that finishes after the run has returned
// still has somewhere to write.
struct Board {
  std::mutex m;
  std::condition_variable cv;
  std::deque<ProbeOutcome> finished;
};

}  // namespace

milliseconds probe_timeout(const state::TovraSettings& settings) {
  return milliseconds(std::clamp<std::uint64_t>(settings.ping_timeout_ms, 1000, 15000));
}

milliseconds probe_deadline(const state::TovraSettings& settings) {
  const milliseconds timeout = probe_timeout(settings);
  return is_http_ping_method(settings.ping_method) ? timeout + kHttpExtra : timeout;
}

std::size_t probe_window(std::string_view ping_method, std::size_t servers) {
  if (is_light_ping_method(ping_method)) return servers < 40 ? 12 : 16;
  if (servers < 20) return 6;
  if (servers < 60) return 8;
  return 10;
}

std::vector<ProbeOutcome> run_probes(state::AppHandle& app, state::TovraAppState& state,
                                     std::shared_ptr<const state::ServerProber> prober,
                                     const std::vector<state::TovraServer>& servers,
                                     const state::TovraSettings& settings, milliseconds timeout,
                                     milliseconds deadline, std::size_t window) {
  std::vector<ProbeOutcome> outcomes;
  if (servers.empty()) return outcomes;
  outcomes.reserve(servers.size());
  window = std::max<std::size_t>(window, 1);
  const auto board = std::make_shared<Board>();
  const auto probe_settings = std::make_shared<const state::TovraSettings>(settings);

  struct Flight {
    std::size_t index;
    Clock::time_point deadline;
  };
  std::vector<Flight> flying;
  std::size_t next = 0;
  const auto launch = [&](std::size_t index) {
    flying.push_back({index, Clock::now() + deadline});
    app.pool.submit([board, prober, probe_settings, server = servers[index], index, timeout] {
      ProbeOutcome outcome{index, fail(std::string(msg::kProbeDidNotRun))};
      try {
        if (Status possible = prober->can_probe(server, *probe_settings); !possible) {
          outcome.latency = fail(std::move(possible).error());
          outcome.measured = false;
        } else {
          outcome.latency = prober->probe(server, *probe_settings, timeout);
        }
      } catch (const std::exception& e) {
        outcome.latency = fail(std::string(e.what()));
      } catch (...) {
        outcome.latency = fail(std::string(msg::kProbeFailed));
      }
      {
        std::lock_guard lk(board->m);
        board->finished.push_back(std::move(outcome));
      }
      board->cv.notify_all();
    });
  };

  while (outcomes.size() < servers.size()) {
    if (state.shutdown_started.load()) break;
    while (flying.size() < window && next < servers.size()) launch(next++);

    Clock::time_point wake = Clock::now() + kShutdownPoll;
    for (const Flight& f : flying) wake = std::min(wake, f.deadline);
    std::deque<ProbeOutcome> arrived;
    {
      std::unique_lock lk(board->m);
      board->cv.wait_until(lk, wake, [&] { return !board->finished.empty(); });
      arrived.swap(board->finished);
    }
    for (ProbeOutcome& outcome : arrived) {
      const auto it = std::find_if(flying.begin(), flying.end(),
                                   [&](const Flight& f) { return f.index == outcome.index; });
      if (it == flying.end()) continue;  // abandoned already: its answer came too late
      flying.erase(it);
      outcomes.push_back(std::move(outcome));
    }
    const Clock::time_point now = Clock::now();
    for (auto it = flying.begin(); it != flying.end();) {
      if (it->deadline > now) {
        ++it;
        continue;
      }
      outcomes.push_back({it->index, fail(std::string(kPingTimeout))});
      it = flying.erase(it);
    }
  }
  return outcomes;
}

std::vector<ProbeResult> ping_servers_concurrently(state::AppHandle& app, state::TovraAppState& state,
                                                   const std::vector<state::TovraServer>& servers,
                                                   const state::TovraSettings& settings) {
  std::vector<ProbeResult> results;
  if (servers.empty()) return results;
  const std::vector<ProbeOutcome> outcomes =
      run_probes(app, state, app.runtime.server_prober(app, state), servers, settings, probe_timeout(settings),
                 probe_deadline(settings), probe_window(settings.ping_method, servers.size()));
  results.reserve(outcomes.size());
  for (const ProbeOutcome& outcome : outcomes) {
    if (!outcome.measured) continue;
    std::uint64_t latency = kNoAnswerLatencyMs;
    if (outcome.latency) latency = std::clamp<std::uint64_t>(*outcome.latency, 1, kNoAnswerLatencyMs);
    results.push_back({servers[outcome.index].id, latency});
  }
  return results;
}

}  // namespace tovra::runtime
