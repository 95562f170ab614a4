// Pinging 200 servers on loopback the way the ping commands and the fastest
// measurement do: the concurrent probe runner with its window (10 probes in
// flight for http_get at this size), each probe an HTTP GET through a
// throw-away sing-box to the local check target. Prints the servers measured
// per second, the median of single pings one at a time, the most throw-away
// cores that ran at once, and the goal: 80% of window / median single ping.
// Runs in a network namespace of its own with only loopback.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/app/app_host.h"
#include "desktop/runtime/probes/probe_runner.h"
#include "tests/coreconfig/e2e/child_process.h"
#include "tests/coreconfig/e2e/key_material.h"
#include "tests/coreconfig/e2e/test_servers.h"
#include "tests/support/fake_runtime.h"
#include "bench/loopback_bench_main.h"
#include "tests/support/loopback_host.h"
#include "tests/support/temp_dir.h"

namespace tovra {
namespace {

namespace fs = std::filesystem;
namespace e2e = test::e2e;
using Clock = std::chrono::steady_clock;

const std::string kSingBox = TOVRA_SING_BOX_PATH;
constexpr std::size_t kServers = 200;
constexpr int kSinglePings = 15;

// This process's children other than `except`, counted from /proc.
int children(pid_t except) {
  const pid_t self = ::getpid();
  int count = 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  while (const dirent* entry = ::readdir(proc)) {
    const char* name = entry->d_name;
    if (name[0] < '0' || name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the comm may hold blanks, so read after ')'.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    const long pid = std::atol(name);
    if (ppid == self && pid != except) ++count;
  }
  ::closedir(proc);
  return count;
}

// Samples the number of throw-away cores while a sweep runs.
class CoreCounter {
 public:
  explicit CoreCounter(pid_t server) : server_(server) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        peak_ = std::max(peak_.load(), children(server_));
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
      }
    });
  }
  ~CoreCounter() { finish(); }
  int finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_.load();
  }

 private:
  const pid_t server_;
  std::atomic<bool> stop_{false};
  std::atomic<int> peak_{0};
  std::thread thread_;
};

// The system's probe, timing each call.
class TimedProber final : public state::ServerProber {
 public:
  explicit TimedProber(std::shared_ptr<const state::ServerProber> inner) : inner_(std::move(inner)) {}
  Result<std::uint64_t> probe(const state::TovraServer& server, const state::TovraSettings& settings,
                              std::chrono::milliseconds limit) const override {
    const auto start = Clock::now();
    Result<std::uint64_t> got = inner_->probe(server, settings, limit);
    total_us_ += std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    ++calls_;
    return got;
  }
  double mean_ms() const { return calls_ == 0 ? 0.0 : static_cast<double>(total_us_) / 1000.0 / calls_; }

 private:
  std::shared_ptr<const state::ServerProber> inner_;
  mutable std::atomic<long long> total_us_{0};
  mutable std::atomic<long long> calls_{0};
};

struct Sweep {
  test::TempDir dir;
  e2e::CheckTarget check;
  std::unique_ptr<e2e::ChildProcess> server;
  std::vector<state::TovraServer> servers;
  test::RecordingSnapshotSink events;
  std::unique_ptr<app::AppHost> host;
  state::TovraSettings settings = state::default_settings();
  std::string error;

  Sweep() {
    const e2e::KeyMaterial& keys = e2e::key_material(kSingBox);
    if (!keys.error.empty()) {
      error = keys.error;
      return;
    }
    // One server program with an inbound per server.
    // free_ports finds a few dozen at a time; batches may repeat a port.
    std::vector<std::uint16_t> ports;
    for (int batch = 0; batch < 20 && ports.size() < kServers; ++batch) {
      for (std::uint16_t port : e2e::free_ports(e2e::kServerAddress, 40, false)) {
        if (ports.size() < kServers && std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
      }
    }
    if (ports.size() < kServers) {
      error = "not enough free ports";
      return;
    }
    json::Array inbounds;
    for (std::size_t i = 0; i < ports.size(); ++i) {
      json::Value inbound = e2e::sing_box_inbound("vless", ports[i], {{"users", json::Array{json::Object{{"uuid", keys.uuid}}}}});
      inbound.as_object().set("tag", "vless-in-" + std::to_string(i));
      inbounds.push_back(std::move(inbound));
    }
    server = e2e::start_server(kSingBox, e2e::sing_box_server(std::move(inbounds)), dir.path(), "server");
    for (std::uint16_t port : {ports.front(), ports.back()}) {
      if (!e2e::wait_for_listener(*server, e2e::kServerAddress, port)) {
        error = "the test server did not listen: " + server->log_text();
        return;
      }
    }
    for (std::size_t i = 0; i < ports.size(); ++i) {
      auto record =
          e2e::server_record(e2e::vless_link(keys, ports[i], "s" + std::to_string(i)), "srv-" + std::to_string(i));
      if (!record) {
        error = "a link was not imported";
        return;
      }
      servers.push_back(std::move(*record));
    }

    e2e::link_cores(dir / "data" / "core", kSingBox);
    app::AppHostOptions options = e2e::host_options(dir / "data", check);
    options.connection.programs.of(coreconfig::Core::SingBox) = runtime::CoreProgram{"sing-box", "sing-box", TOVRA_SING_BOX_SHA256};
    auto started = app::AppHost::start(std::move(options), events);
    if (!started) {
      error = started.error().message;
      return;
    }
    host = std::move(*started);
    settings.ping_method = "http_get";
    e2e::use_loopback_checks(settings, check.url());
  }
};

void BM_PingSweep200(benchmark::State& st) {
  Sweep sweep;
  if (!sweep.error.empty()) {
    st.SkipWithError(sweep.error.c_str());
    return;
  }
  state::AppHandle& app = sweep.host->handle();
  state::TovraAppState& state = sweep.host->state();

  // Single pings, one at a time, as ping_server runs them.
  const auto prober = app.runtime.server_prober(app, state);
  std::vector<double> single_ms;
  for (int i = 0; i < kSinglePings; ++i) {
    const auto start = Clock::now();
    const Result<std::uint64_t> got =
        prober->probe(sweep.servers[static_cast<std::size_t>(i)], sweep.settings, runtime::probe_timeout(sweep.settings));
    if (!got) {
      st.SkipWithError(("a single ping failed: " + got.error().message).c_str());
      return;
    }
    single_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(single_ms.begin(), single_ms.end());
  const double median_ms = single_ms[single_ms.size() / 2];

  const std::size_t window = runtime::probe_window(sweep.settings.ping_method, kServers);
  double per_second = 0;
  int peak = 0;
  std::size_t answered = 0;
  const auto timed = std::make_shared<TimedProber>(prober);
  for (auto _ : st) {
    CoreCounter counter(0);
    const auto start = Clock::now();
    // The sweep of ping_servers_concurrently, with each probe timed.
    const std::vector<runtime::ProbeOutcome> results =
        runtime::run_probes(app, state, timed, sweep.servers, sweep.settings, runtime::probe_timeout(sweep.settings),
                            runtime::probe_deadline(sweep.settings), window);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    peak = counter.finish();
    st.SetIterationTime(seconds);
    answered = static_cast<std::size_t>(
        std::count_if(results.begin(), results.end(), [](const runtime::ProbeOutcome& r) { return r.latency.has_value(); }));
    per_second = static_cast<double>(results.size()) / seconds;
  }
  // The test server is a child too; it is not a throw-away core.
  peak = std::max(0, peak - 1);
  const double goal = 0.8 * static_cast<double>(window) / (median_ms / 1000.0);
  st.counters["servers_per_s"] = per_second;
  st.counters["median_single_ms"] = median_ms;
  st.counters["peak_cores"] = peak;
  st.counters["goal_servers_per_s"] = goal;
  st.counters["mean_probe_in_sweep_ms"] = timed->mean_ms();
  std::fprintf(stdout,
               "ping sweep: %zu servers, window %zu: %.1f servers/s (goal %.1f = 80%% of %zu / %.0f ms), "
               "median single ping %.0f ms, mean probe inside the sweep %.0f ms, peak throw-away cores %d, "
               "answered %zu\n",
               kServers, window, per_second, goal, window, median_ms, median_ms, timed->mean_ms(), peak, answered);
}
BENCHMARK(BM_PingSweep200)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace tovra

int main(int argc, char** argv) {
  return tovra::bench::run_loopback_benchmarks("ping_sweep_bench", tovra::kSingBox, argc, argv);
}
