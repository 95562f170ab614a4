// Applies a fetched 20,000-server subscription to a state of 20,000 servers
// while a connection runs, as a due refresh does: the provider profile, the
// selected and the running server found again by fingerprint in the new
// list, the metadata, and the commit that writes the state files. The two
// lists alternate and differ in order, so every apply moves both servers to
// other ids and every commit writes. Each runs twice: with the fetched list
// as its own import, and imported from a body whose first line is a link the
// import refuses, so every kept server sits one place before the line it was
// parsed at (as when a provider's list holds a link this program cannot run).
// Prints the time of one apply at the end; the aim is under 100 ms.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/import_bodies.h"
#include "bench/quiet_program.h"
#include "common/sync/task_pool.h"
#include "desktop/servers/config_import.h"
#include "desktop/servers/server_identity.h"
#include "desktop/state/ports/app_handle.h"
#include "desktop/state/store/connection_settings.h"
#include "desktop/state/store/runtime_records.h"
#include "desktop/state/store/state_transaction.h"
#include "desktop/subscriptions/subscription_apply.h"
#include "platform/platform.h"

namespace {

using namespace tovra;

constexpr std::size_t kServers = 20000;
constexpr std::size_t kSelected = 15000;  // positions in the first list
constexpr std::size_t kRunning = 10000;

// A connection counts as running; a restart or teardown would be a fault of
// the apply (the running server is in both lists, unchanged).
class RunningRuntime : public bench::QuietRuntime {
 public:
  void teardown_runtime(state::TovraAppState&, state::RuntimeParts) override { ++unexpected; }
  void hand_off_teardown(state::AppHandle&, state::TovraAppState&, state::RuntimeParts) override { ++unexpected; }
  state::StartResult start_connection_runtime(state::AppHandle&, state::TovraAppState&, const state::TovraServer&,
                                              const state::TovraSettings&) override {
    ++unexpected;
    return fail("the refresh must not restart the connection");
  }
  int unexpected = 0;
};

// The imported list, and the import of the same body with its first link
// moved to the end: the same servers, each one place earlier, as a fetch
// hands them over (each record as its link gave it at its position); and
// that second body again after a line the import refuses.
struct Lists {
  std::vector<state::TovraServer> first;
  std::vector<state::TovraServer> second;
  std::vector<state::TovraServer> second_after_refusal;
  const std::vector<state::TovraServer>& fetched(bool after_refusal) const {
    return after_refusal ? second_after_refusal : second;
  }
};
std::vector<state::TovraServer> import_or_exit(const std::string& body) {
  auto imported = servers::import_config_text(body);
  if (!imported) {
    std::fprintf(stderr, "import failed: %s\n", imported.error().message.c_str());
    std::exit(1);
  }
  return std::move(*imported);
}
const Lists& lists() {
  static const Lists l = [] {
    const std::string body = bench::share_link_body(kServers);
    const std::size_t first_line = body.find('\n') + 1;
    Lists out;
    out.first = import_or_exit(body);
    const std::string rotated = body.substr(first_line) + body.substr(0, first_line);
    out.second = import_or_exit(rotated);
    out.second_after_refusal = import_or_exit("vmess://%%%%\n" + rotated);
    if (out.second_after_refusal.size() != out.second.size()) {
      std::fprintf(stderr, "the refused line changed the list: %zu servers against %zu\n",
                   out.second_after_refusal.size(), out.second.size());
      std::exit(1);
    }
    return out;
  }();
  return l;
}

state::SubscriptionMeta meta(std::size_t n) {
  state::SubscriptionMeta m;
  m.title = "Provider";
  m.profile_title = "Provider " + std::to_string(n % 2);
  m.announce = "Обновление серверов";
  m.support_url = "https://t.me/provider_support";
  m.update_interval = 12;
  m.upload = 1024 * n;
  m.download = 4096 * n;
  m.total = 1ull << 40;
  m.expire = 1900000000;
  return m;
}

std::filesystem::path data_dir() { return std::filesystem::temp_directory_path() / "tovra-bench-apply"; }

// Indexed by the benchmarks' argument: 0 for the list as its own import,
// 1 for the list after a refused line.
double g_seconds_per_apply[2] = {};
double g_seconds_per_stage[2] = {};
std::size_t g_servers = 0;
std::uintmax_t g_servers_file_bytes = 0;

void BM_ApplySubscription(benchmark::State& st) {
  const Lists& l = lists();
  const bool after_refusal = st.range(0) != 0;
  std::filesystem::remove_all(data_dir());
  std::filesystem::create_directories(data_dir() / "logs");
  state::AppStateData d = state::initial_runtime_state();
  d.servers = l.first;
  d.selected_server_id = l.first[kSelected].id;
  d.settings.selected_server_id = l.first[kSelected].id;
  d.subscription = meta(0);
  d.settings.subscription_url = "https://sub.example.com/api/sub/token";
  state::TovraAppState state(state::AppPaths::under(data_dir()), std::move(d));
  state.data.with([&](state::AppStateData& data) {
    state::StartedRuntime started;
    started.server_id = l.first[kRunning].id;
    started.core_process = state::ChildProcessRecord{4242, "sing-box.exe", 1};
    started.running_connection_settings = state::connection_settings_json(data.settings);
    started.started_at_ms = 1;
    state::commit_started_runtime(data, std::move(started));
    data.selected_server_id = l.first[kSelected].id;
  });
  if (Status first = state::persist_state_transaction(state, std::nullopt); !first) {
    st.SkipWithError(first.error().message.c_str());
    return;
  }
  RunningRuntime runtime;
  bench::NoLaunch launch;
  bench::NoEvents events;
  sync::TaskPool pool;
  state::AppHandle app{runtime, launch, events, pool};

  const std::string running_fp = servers::server_fingerprint(l.first[kRunning]);
  const std::string selected_fp = servers::server_fingerprint(l.first[kSelected]);
  std::size_t n = 0;
  for (auto _ : st) {
    st.PauseTiming();
    ++n;
    // What the fetch hands over, moved into the apply.
    std::vector<state::TovraServer> fetched = n % 2 == 1 ? l.fetched(after_refusal) : l.first;
    st.ResumeTiming();
    auto applied = subscriptions::apply_subscription_servers(app, state, std::move(fetched), meta(n),
                                                             "https://sub.example.com/api/sub/token",
                                                             subscriptions::SubscriptionOrigin::DueRefresh,
                                                             1700000000000 + n);
    st.PauseTiming();
    if (!applied) {
      st.SkipWithError(applied.error().message.c_str());
      return;
    }
    // Both servers were found again at their new ids, and nothing restarted.
    const state::AppStateData now = state.data.copy();
    const auto at = [&](const std::optional<std::string>& id) {
      for (const auto& s : now.servers)
        if (id && s.id == *id) return servers::server_fingerprint(s);
      return std::string();
    };
    const std::size_t shift = n % 2 == 1 ? 1 : 0;
    if (at(now.active_server_id) != running_fp || at(now.selected_server_id) != selected_fp ||
        now.active_server_id != "srv-" + std::to_string(kRunning + 1 - shift) || runtime.unexpected != 0) {
      st.SkipWithError("the selected or running server was not followed");
      return;
    }
    g_servers = now.servers.size();
    st.ResumeTiming();
  }
  std::error_code ec;
  g_servers_file_bytes = std::filesystem::file_size(state.paths.servers_file, ec);
}

// The in-memory half of the same apply: the staged list, the profile and
// the search for the selected and the running server, without the commit.
void BM_StageAndMatch(benchmark::State& st) {
  const Lists& l = lists();
  const bool after_refusal = st.range(0) != 0;
  state::StateCheckpoint checkpoint;
  checkpoint.servers = l.first;
  checkpoint.selected_server_id = l.first[kSelected].id;
  checkpoint.active_server_id = l.first[kRunning].id;
  const auto prev_selected = subscriptions::find_server_by_id(checkpoint.servers, checkpoint.selected_server_id);
  const auto prev_active = subscriptions::find_server_by_id(checkpoint.servers, checkpoint.active_server_id);
  std::size_t n = 0;
  for (auto _ : st) {
    st.PauseTiming();
    state::StateCheckpoint staged = checkpoint;
    std::vector<state::TovraServer> fetched = l.fetched(after_refusal);
    ++n;
    st.ResumeTiming();
    subscriptions::apply_provider_client_profile(staged, std::move(fetched), meta(n),
                                                 subscriptions::SubscriptionOrigin::DueRefresh, 1700000000000 + n);
    const auto selected = servers::find_replacement_server_id(&*prev_selected, checkpoint.selected_server_id, staged.servers);
    const auto active = servers::find_replacement_server_id(&*prev_active, checkpoint.active_server_id, staged.servers);
    if (selected != staged.selected_server_id || active != staged.active_server_id || !active) {
      st.SkipWithError("the selected or running server was not followed");
      return;
    }
    st.PauseTiming();
    staged = {};  // the old list's release is the commit's, not counted here
    st.ResumeTiming();
  }
}

BENCHMARK(BM_ApplySubscription)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StageAndMatch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

class TimeKeeper : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const bool wanted = r.run_type == Run::RT_Iteration || r.aggregate_name == "median";
      if (!wanted || r.iterations == 0) continue;
      const std::size_t arg = r.run_name.args == "1" ? 1 : 0;
      const double seconds = r.real_accumulated_time / static_cast<double>(r.iterations);
      if (r.run_name.function_name == "BM_ApplySubscription") g_seconds_per_apply[arg] = seconds;
      if (r.run_name.function_name == "BM_StageAndMatch") g_seconds_per_stage[arg] = seconds;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Protection keys and device.hwid of this run live in folders of their own.
  const auto key_home = std::filesystem::temp_directory_path() / "tovra-bench-apply-keys";
  ::setenv("XDG_CONFIG_HOME", key_home.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  TimeKeeper reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  constexpr double kGoalMs = 100;
  static constexpr const char* kCases[2] = {"", " after a refused line"};
  for (std::size_t arg = 0; arg < 2; ++arg) {
    if (g_seconds_per_apply[arg] <= 0) continue;
    std::printf("\napply of a %zu-server subscription%s to a state of %zu servers: %.3f ms (goal: under %.0f ms; "
                "%.2fx the goal), of which staging and matching %.3f ms; servers.json %ju bytes in %s\n",
                kServers, kCases[arg], g_servers, g_seconds_per_apply[arg] * 1e3, kGoalMs,
                g_seconds_per_apply[arg] * 1e3 / kGoalMs, g_seconds_per_stage[arg] * 1e3, g_servers_file_bytes,
                data_dir().parent_path().string().c_str());
  }
  if (g_seconds_per_stage[0] > 0 && g_seconds_per_stage[1] > 0) {
    std::printf("staging after a refused line: %.2fx the staging without (goal: 1.00x, no link parsed again)\n",
                g_seconds_per_stage[1] / g_seconds_per_stage[0]);
  }
  std::filesystem::remove_all(key_home);
  std::filesystem::remove_all(data_dir());
  benchmark::Shutdown();
  return 0;
}
