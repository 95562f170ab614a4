// Builds the UI snapshot of a 5,000-server list and writes it compactly, the
// work behind nearly every command reply and "snapshot" event; the same for
// 500 servers with large provider documents; and a select_server over 5,000
// servers, which must write settings.json only; the window's event line after
// one server changed. Prints the figures at the end.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_servers.h"
#include "bench/quiet_program.h"
#include "common/sync/task_pool.h"
#include "desktop/runtime/core_connection_runtime.h"
#include "desktop/runtime/probes/probe_results.h"
#include "desktop/shell/bridge_envelope.h"
#include "desktop/state/ports/app_handle.h"
#include "desktop/state/store/settings_commands.h"
#include "desktop/state/store/snapshot.h"
#include "desktop/state/store/state_transaction.h"
#include "platform/platform.h"
#include "tests/support/fake_network_interfaces.h"
#include "tests/support/fake_system_proxy.h"

namespace {

using namespace tovra;

constexpr std::size_t kServers = 5000;  // the figure printed at the end

state::TovraServer make_server(std::size_t i) {
  state::TovraServer s = bench::bench_server(i);
  // A third measured by the ping, the rest left to the fastest cache.
  if (i % 3 != 0) s.ping.reset();
  return s;
}

constexpr std::size_t kProviderServers = 500;
constexpr std::size_t kProviderRawBytes = 50 * 1024;

enum class Kind { Plain, Provider };

state::AppStateData make_data(std::size_t count, Kind kind, std::size_t raw_bytes = kProviderRawBytes) {
  state::AppStateData d = state::initial_runtime_state();
  std::vector<state::TovraServer> servers;
  servers.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    servers.push_back(kind == Kind::Plain ? make_server(i) : bench::bench_provider_server(i, raw_bytes));
  }
  d.servers = std::move(servers);
  d.selected_server_id = "srv-1";
  d.subscription.title = "Provider";
  d.upload_bytes = 123456789;
  d.download_bytes = 987654321;
  return d;
}

struct Fixture {
  Fixture(const std::filesystem::path& dir, std::size_t count, Kind kind = Kind::Plain,
          state::JournalStepHook hook = {})
      : state(state::AppPaths::under(dir), make_data(count, kind), std::move(hook)) {
    state.fastest_cache.with([count](state::FastestCache& c) {
      for (std::size_t i = 0; i < count; i += 2) c.latencies.emplace_back("srv-" + std::to_string(i + 1), 30 + i % 500);
    });
  }
  state::TovraAppState state;
  bench::QuietRuntime runtime;  // the snapshot's own work only
  bench::NoLaunch launch;
  bench::NoEvents events;
  sync::TaskPool pool;
  state::AppHandle app{runtime, launch, events, pool};
};

std::filesystem::path data_dir() { return std::filesystem::temp_directory_path() / "tovra-bench-snapshot"; }

std::size_t g_text_size = 0;
double g_seconds_per_snapshot = 0;
std::size_t g_provider_text_size = 0;
double g_seconds_per_provider_snapshot = 0;
double g_seconds_per_changed_provider_snapshot = 0;
double g_seconds_per_select = 0;
std::string g_select_wrote;
std::size_t g_page_event_shared = 0;
std::size_t g_page_event_new_list = 0;
double g_seconds_per_page_event_shared = 0;
double g_seconds_per_page_event_new_list = 0;

// As a command reply is made: a fresh snapshot and a fresh text each time.
void BM_Snapshot_BuildAndSerialize(benchmark::State& st) {
  Fixture f(data_dir(), static_cast<std::size_t>(st.range(0)));
  std::size_t size = 0;
  for (auto _ : st) {
    const std::string text = state::snapshot_json(state::build_snapshot(f.app, f.state));
    size = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  if (st.range(0) == static_cast<std::int64_t>(kServers)) g_text_size = size;
  st.counters["text_bytes"] = static_cast<double>(size);
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * static_cast<std::int64_t>(size));
}

// The two halves, to see where the time goes.
void BM_Snapshot_Build(benchmark::State& st) {
  Fixture f(data_dir(), static_cast<std::size_t>(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(state::build_snapshot(f.app, f.state));
}
void BM_Snapshot_Serialize(benchmark::State& st) {
  Fixture f(data_dir(), static_cast<std::size_t>(st.range(0)));
  const state::AppSnapshot snap = state::build_snapshot(f.app, f.state);
  for (auto _ : st) benchmark::DoNotOptimize(state::snapshot_json(snap));
}

// A provider's list whose documents are most of the text: an unchanged list
// is written from its cached text, not from the documents again.
void BM_Snapshot_ProviderDocuments(benchmark::State& st) {
  Fixture f(data_dir(), kProviderServers, Kind::Provider);
  std::size_t size = 0;
  for (auto _ : st) {
    const std::string text = state::snapshot_json(state::build_snapshot(f.app, f.state));
    size = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  g_provider_text_size = size;
  st.counters["text_bytes"] = static_cast<double>(size);
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * static_cast<std::int64_t>(size));
}

// The same after every change of the list, which writes the documents anew:
// what an unchanged list no longer costs.
void BM_Snapshot_ProviderDocumentsChanged(benchmark::State& st) {
  Fixture f(data_dir(), kProviderServers, Kind::Provider);
  for (auto _ : st) {
    st.PauseTiming();
    f.state.data.with([](state::AppStateData& d) { d.servers = d.servers.to_vector(); });
    st.ResumeTiming();
    const std::string text = state::snapshot_json(state::build_snapshot(f.app, f.state));
    benchmark::DoNotOptimize(text.data());
  }
}

// A one-server ping written back into 5,000 servers while another thread
// keeps taking the data lock: how long the write-back takes, and the longest
// that thread waited for the lock (what the write-back held it for, at most).
constexpr std::size_t kWriteBackRawBytes = 4 * 1024;
double g_write_back_ms[2] = {};
double g_write_back_lock_ms[2] = {};
double g_list_copy_ms[2] = {};

void BM_PingWriteBack(benchmark::State& st) {
  using Clock = std::chrono::steady_clock;
  const int provider = static_cast<int>(st.range(0));
  sync::Guarded<state::AppStateData> data(
      make_data(kServers, provider ? Kind::Provider : Kind::Plain, kWriteBackRawBytes));
  servers::FingerprintMap fingerprints;
  state::TovraSettings settings;
  data.with([&](const state::AppStateData& d) {
    servers::collect_server_fingerprints(d.servers, fingerprints);
    settings = d.settings;
  });
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> longest_wait_ns{0};
  std::thread reader([&] {
    while (!stop) {
      const auto asked = Clock::now();
      data.with([](const state::AppStateData&) {});
      const std::int64_t waited = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - asked).count();
      if (waited > longest_wait_ns) longest_wait_ns = waited;
      std::this_thread::yield();
    }
  });
  std::uint64_t latency = 10;
  std::vector<double> longest;
  for (auto _ : st) {
    longest_wait_ns = 0;
    const bool changed = runtime::apply_probe_results(data, settings, fingerprints, {{"srv-2500", ++latency}});
    st.PauseTiming();
    longest.push_back(static_cast<double>(longest_wait_ns.load()) / 1e6);
    if (!changed) st.SkipWithError("the result was not written");
    st.ResumeTiming();
  }
  stop = true;
  reader.join();
  std::sort(longest.begin(), longest.end());
  g_write_back_lock_ms[provider] = longest.empty() ? 0 : longest[longest.size() / 2];
  st.counters["lock_held_ms"] = g_write_back_lock_ms[provider];
  // What holding the lock for the whole build cost: a copy of the list.
  const auto copy_start = Clock::now();
  const std::vector<state::TovraServer> copy =
      data.with([](const state::AppStateData& d) { return d.servers.to_vector(); });
  g_list_copy_ms[provider] = std::chrono::duration<double, std::milli>(Clock::now() - copy_start).count();
  benchmark::DoNotOptimize(copy.data());
}

// The file names of the journal of each transaction, as it was written.
struct WrittenFiles {
  std::filesystem::path journal;
  std::string names;
  Status hook(state::JournalStep step, std::size_t) {
    if (step != state::JournalStep::JournalWritten) return ok();
    auto text = platform::read_file(journal);
    if (!text) return fail(text.error().message);
    auto parsed = state::parse_transaction_journal(*text);
    if (!parsed) return fail(parsed.error().message);
    static constexpr const char* kNames[] = {"settings.json", "servers.json", "subscription.json", "device.hwid"};
    names.clear();
    for (const auto& e : parsed->previous) names += std::string(names.empty() ? "" : " ") + kNames[static_cast<int>(e.kind)];
    return ok();
  }
};

// A selection among 5,000 servers after the state files were written once:
// only settings.json changes.
void BM_SelectServer(benchmark::State& st) {
  const std::filesystem::path dir = data_dir() / "select";
  WrittenFiles written{state::AppPaths::under(dir).transaction_journal_file, {}};
  Fixture f(dir, kServers, Kind::Plain, [&](state::JournalStep step, std::size_t i) { return written.hook(step, i); });
  std::filesystem::create_directories(dir);
  if (Status first = state::persist_state_transaction(f.state, std::nullopt); !first) {
    st.SkipWithError(first.error().message.c_str());
    return;
  }
  std::size_t n = 0;
  for (auto _ : st) {
    auto snap = state::select_server(f.app, f.state, "srv-" + std::to_string(1 + n++ % 2));
    if (!snap) {
      st.SkipWithError(snap.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(snap->servers.size());
  }
  g_select_wrote = written.names;
  if (written.names != "settings.json") st.SkipWithError(("wrote " + written.names).c_str());
}

// The snapshot as the program builds it, on the real connection runtime,
// with no sing-box anywhere (0) or with a present but unverified one in the
// data folder's core/ (1): a file that failed its check is not hashed again
// for the display, so both cost the same.
constexpr std::size_t kCoreServers = 100;
constexpr std::size_t kUnverifiedCoreBytes = 32u << 20;
double g_seconds_without_core = 0;
double g_seconds_with_unverified_core = 0;

void BM_Snapshot_UnverifiedCore(benchmark::State& st) {
  const std::filesystem::path dir = data_dir() / (st.range(0) != 0 ? "with-core" : "without-core");
  std::filesystem::remove_all(dir);
  Fixture f(dir, kCoreServers);
  std::filesystem::create_directories(f.state.paths.core_dir);
  if (st.range(0) != 0) {
    const std::string junk(kUnverifiedCoreBytes, 'x');
    if (Status written = platform::write_file_flushed(f.state.paths.core_dir / runtime::sing_box_program().file_name,
                                                      junk, platform::FileAccess::OwnerOnly);
        !written) {
      st.SkipWithError(written.error().message.c_str());
      return;
    }
  }
  test::FakeSystemProxy proxy;
  test::FakeNetworkInterfaces interfaces;
  runtime::ConnectionEnvironment env;
  // The program's search, minus the folders around this benchmark's binary.
  env.executable = dir / "bin" / "tovra_desktop";
  runtime::CoreConnectionRuntime connection(proxy, interfaces, std::string("secret"), std::move(env));
  state::AppHandle app{connection, f.launch, f.events, f.pool};
  for (auto _ : st) benchmark::DoNotOptimize(state::build_snapshot(app, f.state));
}

// The window's event line after one server's ping changed, with 5,000
// servers: arg 0, a shown (fastest-measurement) ping, the stored list shared;
// arg 1, a stored ping, so the list is a new one (its text made afresh).
void BM_PageEvent_OneServerChanged(benchmark::State& st) {
  Fixture f(data_dir(), kServers);
  const state::AppSnapshot base = state::build_snapshot(f.app, f.state);
  const bool new_list = st.range(0) == 1;
  shell::PageEventEncoder encoder;
  (void)encoder.next_line(base);
  std::size_t size = 0;
  std::uint64_t ping = 1;
  for (auto _ : st) {
    st.PauseTiming();
    state::AppSnapshot next = base;
    if (new_list) {
      std::vector<state::TovraServer> servers = base.servers.stored().to_vector();
      servers[1234].ping = ++ping;
      next.servers = state::ShownServers(state::ServerList(std::move(servers)), base.servers.filled());
    } else {
      std::vector<state::ShownPing> filled = base.servers.filled();
      filled.push_back({kServers - 1, ++ping, true});
      next.servers = state::ShownServers(base.servers.stored(), std::move(filled));
    }
    st.ResumeTiming();
    const std::string line = encoder.next_line(next);
    size = line.size();
    benchmark::DoNotOptimize(line.data());
  }
  (new_list ? g_page_event_new_list : g_page_event_shared) = size;
  st.counters["line_bytes"] = static_cast<double>(size);
}

BENCHMARK(BM_Snapshot_UnverifiedCore)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageEvent_OneServerChanged)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Snapshot_BuildAndSerialize)->Arg(1000)->Arg(kServers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Snapshot_ProviderDocuments)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Snapshot_ProviderDocumentsChanged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectServer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PingWriteBack)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Snapshot_Build)->Arg(1000)->Arg(kServers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Snapshot_Serialize)->Arg(1000)->Arg(kServers)->Unit(benchmark::kMillisecond);

class TimeKeeper : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // A single run, or the median of repeated runs.
      const bool wanted = r.run_type == Run::RT_Iteration || r.aggregate_name == "median";
      if (wanted && r.iterations > 0 && r.run_name.function_name == "BM_Snapshot_BuildAndSerialize" &&
          r.run_name.args == std::to_string(kServers)) {
        g_seconds_per_snapshot = r.real_accumulated_time / static_cast<double>(r.iterations);
      }
      if (wanted && r.iterations > 0 && r.run_name.function_name == "BM_Snapshot_ProviderDocuments") {
        g_seconds_per_provider_snapshot = r.real_accumulated_time / static_cast<double>(r.iterations);
      }
      if (wanted && r.iterations > 0 && r.run_name.function_name == "BM_Snapshot_ProviderDocumentsChanged") {
        g_seconds_per_changed_provider_snapshot = r.real_accumulated_time / static_cast<double>(r.iterations);
      }
      if (wanted && r.iterations > 0 && r.run_name.function_name == "BM_Snapshot_UnverifiedCore") {
        (r.run_name.args == "1" ? g_seconds_with_unverified_core : g_seconds_without_core) =
            r.real_accumulated_time / static_cast<double>(r.iterations);
      }
      if (wanted && r.iterations > 0 && r.run_name.function_name == "BM_PageEvent_OneServerChanged") {
        (r.run_name.args == "1" ? g_seconds_per_page_event_new_list : g_seconds_per_page_event_shared) =
            r.real_accumulated_time / static_cast<double>(r.iterations);
      }
      if (wanted && r.iterations > 0 && r.run_name.function_name == "BM_PingWriteBack") {
        g_write_back_ms[r.run_name.args == "1" ? 1 : 0] = r.real_accumulated_time * 1e3 / static_cast<double>(r.iterations);
      }
      if (wanted && r.iterations > 0 && r.run_name.function_name == "BM_SelectServer") {
        g_seconds_per_select = r.real_accumulated_time / static_cast<double>(r.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Protection keys and device.hwid of this run live in folders of their own.
  const auto key_home = std::filesystem::temp_directory_path() / "tovra-bench-keys";
  ::setenv("XDG_CONFIG_HOME", key_home.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  TimeKeeper reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (g_seconds_per_snapshot > 0) {
    std::printf("\nsnapshot of %zu servers, built and serialised: %.3f ms (%.3f ms per 1,000 servers; goal: far "
                "below 1 ms per 1,000 servers), %zu bytes of text\n",
                kServers,
                g_seconds_per_snapshot * 1e3, g_seconds_per_snapshot * 1e3 * 1000.0 / kServers, g_text_size);
  }
  if (g_seconds_per_page_event_shared > 0 && g_seconds_per_page_event_new_list > 0) {
    std::printf("window event after one of %zu servers changed: %.3f ms for a shown ping (%zu bytes), %.3f ms for a "
                "stored one in a new list (%zu bytes)\n",
                kServers, g_seconds_per_page_event_shared * 1e3, g_page_event_shared,
                g_seconds_per_page_event_new_list * 1e3, g_page_event_new_list);
  }
  if (g_seconds_without_core > 0 && g_seconds_with_unverified_core > 0) {
    std::printf("get_snapshot of %zu servers on the connection runtime: %.3f ms without sing-box, %.3f ms with an "
                "unverified %zu MiB sing-box in core/ (goal: the same cost)\n",
                kCoreServers, g_seconds_without_core * 1e3, g_seconds_with_unverified_core * 1e3,
                kUnverifiedCoreBytes >> 20);
  }
  if (g_seconds_per_provider_snapshot > 0) {
    std::printf("snapshot of %zu servers with %zu KiB provider documents each: %.3f ms unchanged, %.3f ms after a "
                "change of the list, %zu bytes of text\n",
                kProviderServers, kProviderRawBytes / 1024, g_seconds_per_provider_snapshot * 1e3,
                g_seconds_per_changed_provider_snapshot * 1e3, g_provider_text_size);
  }
  if (g_seconds_per_select > 0) {
    std::printf("select_server among %zu servers: %.3f ms, writes %s\n", kServers, g_seconds_per_select * 1e3,
                g_select_wrote.c_str());
  }
  for (int provider = 0; provider < 2; ++provider) {
    if (g_write_back_ms[provider] <= 0) continue;
    std::printf("one-server ping written back into %zu %s servers: %.3f ms, data lock held %.3f ms (median of the "
                "longest waits; aim: under 1 ms); a copy of the list, which the lock once held for: %.3f ms\n",
                kServers, provider ? "provider" : "plain", g_write_back_ms[provider], g_write_back_lock_ms[provider],
                g_list_copy_ms[provider]);
  }
  std::filesystem::remove_all(key_home);
  std::filesystem::remove_all(data_dir());
  benchmark::Shutdown();
  return 0;
}
