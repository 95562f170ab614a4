// A provider's sing-box document as providers write it (keys in their own
// order, not sorted): 1,000 VLESS outbounds behind a selector and a route of
// 2,000 rules, about 0.9 MB. Its servers share the route, so what each step
// costs should follow the document, not servers x document. Each figure is
// printed beside its reference from the same run and the goal:
//  - import of the document: one parse of it + 100 ms;
//  - peak heap of that import, and of loading the servers.json the program
//    writes for it: 2x the same with a 2-rule route;
//  - a start's work on 5,000 servers of one such document (the state files
//    loaded and installed, the fastest cache's key, whether each can be
//    probed, the list's text in the first snapshot): 3x the CPU of the same
//    for 5,000 share-link servers.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "bench/import_bodies.h"
#include "bench/quiet_program.h"
#include "common/json/reader.h"
#include "desktop/runtime/probes/fastest_fingerprint.h"
#include "desktop/runtime/probes/server_probe.h"
#include "desktop/servers/config_import.h"
#include "desktop/servers/server_identity.h"
#include "desktop/shell/startup_load.h"
#include "desktop/state/records/server.h"
#include "desktop/state/records/settings.h"
#include "desktop/state/records/shown_servers.h"
#include "desktop/state/store/app_state.h"
#include "platform/pending_file.h"
#include "tests/support/temp_dir.h"

// The heap this process holds and the most it held since the last reset:
// every allocation goes through here.
namespace {
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void* counted(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t live = g_live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return p;
}
void uncounted(void* p) {
  if (p == nullptr) return;
  g_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

namespace {

using namespace tovra;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "provider_route_bench: %s\n", why.c_str());
  std::exit(1);
}

// One route rule as providers write them: domain lists, rule sets, address
// ranges and ports, each to one of the document's outbounds.
std::string route_rule(bench::Rng& rng, std::size_t i) {
  const char* const targets[] = {"proxy", "direct", "block"};
  const std::string to = std::string(",\"outbound\":\"") + targets[i % 3] + "\"}";
  switch (i % 4) {
    case 0: {
      std::string rule = "{\"domain_suffix\":[";
      for (int k = 0; k < 6; ++k) rule += (k ? ",\"" : "\"") + rng.word(5, 12) + "." + rng.word(2, 3) + "\"";
      return rule + "]" + to;
    }
    case 1: return "{\"rule_set\":[\"geosite-" + rng.word(3, 8) + "\",\"geoip-ru\"]" + to;
    case 2: {
      std::string rule = "{\"ip_cidr\":[";
      for (int k = 0; k < 4; ++k) rule += (k ? ",\"" : "\"") + bench::ipv4(rng) + "/24\"";
      return rule + "]" + to;
    }
    default:
      return "{\"domain_keyword\":[\"" + rng.word(4, 10) + "\",\"" + rng.word(4, 10) + "\"],\"port\":[443,8443]" + to;
  }
}

// The document's text in the provider's key order.
std::string provider_text(std::size_t outbounds, std::size_t rules) {
  bench::Rng rng(20260101);
  std::string tags;
  std::string list;
  for (std::size_t i = 0; i < outbounds; ++i) {
    const std::string tag = "NL Amsterdam " + std::to_string(i + 1);
    tags += (i ? ",\"" : "\"") + tag + "\"";
    list += ",{\"type\":\"vless\",\"tag\":\"" + tag + "\",\"server\":\"nl" + std::to_string(i + 1) +
            ".example.net\",\"server_port\":443,\"uuid\":\"" + rng.uuid() +
            "\",\"flow\":\"xtls-rprx-vision\",\"tls\":{\"enabled\":true,\"server_name\":\"www.example.com\","
            "\"utls\":{\"enabled\":true,\"fingerprint\":\"chrome\"},\"reality\":{\"enabled\":true,\"public_key\":\"" +
            rng.reality_key() + "\",\"short_id\":\"" + rng.hex(8) + "\"}}}";
  }
  std::string route_rules = "{\"action\":\"sniff\"}";
  for (std::size_t i = 0; i < rules; ++i) route_rules += "," + route_rule(rng, i);
  std::string sets;
  for (const char* name : {"geosite-ads", "geoip-ru", "geosite-ru"}) {
    sets += std::string(sets.empty() ? "" : ",") + "{\"tag\":\"" + name +
            "\",\"type\":\"remote\",\"format\":\"binary\",\"url\":\"https://rules.example/" + name +
            ".srs\",\"download_detour\":\"direct\"}";
  }
  return "{\"log\":{\"level\":\"warn\"},\"dns\":{\"servers\":[{\"type\":\"https\",\"tag\":\"dns-remote\","
         "\"server\":\"1.1.1.1\",\"detour\":\"proxy\"}],\"final\":\"dns-remote\"},\"outbounds\":["
         "{\"type\":\"selector\",\"tag\":\"proxy\",\"outbounds\":[" + tags + "]}" + list +
         ",{\"type\":\"direct\",\"tag\":\"direct\"},{\"type\":\"block\",\"tag\":\"block\"}],"
         "\"route\":{\"rules\":[" + route_rules + "],\"rule_set\":[" + sets + "],\"final\":\"proxy\"}}";
}

constexpr std::size_t kOutbounds = 1000;
constexpr std::size_t kRules = 2000;
constexpr std::size_t kStartServers = 5000;

const std::string& big_text() {
  static const std::string text = provider_text(kOutbounds, kRules);
  return text;
}
const std::string& small_text() {
  static const std::string text = provider_text(kOutbounds, 2);
  return text;
}

std::vector<state::TovraServer> import_or_die(const std::string& text, std::size_t expected) {
  auto servers = servers::import_config_text(text);
  if (!servers) die("import failed: " + servers.error().message);
  if (expected != 0 && servers->size() != expected) die("the document gave " + std::to_string(servers->size()) + " servers");
  return std::move(*servers);
}

std::string servers_file_or_die(const std::vector<state::TovraServer>& servers) {
  auto text = state::serialize_servers(servers);
  if (!text) die("servers.json write failed: " + text.error().message);
  return std::move(*text);
}

// The load of a start: servers.json read, then every stored link re-derived.
std::vector<state::TovraServer> load_or_die(const std::string& file) {
  auto servers = state::parse_servers_json(file);
  if (!servers) die("servers.json read failed: " + servers.error().message);
  return servers::normalize_loaded_servers(std::move(*servers));
}

// The most heap `work` holds at once beyond what was held before it.
template <class F>
std::size_t peak_of(F&& work) {
  const std::size_t before = g_live.load();
  g_peak.store(before);
  work();
  return g_peak.load() - before;
}

struct PeakFigures {
  std::size_t import_big = 0, import_small = 0, load_big = 0, load_small = 0;
} g_peaks;

void BM_ParseDocument(benchmark::State& st) {
  for (auto _ : st) {
    auto doc = json::parse(big_text());
    if (!doc) die(doc.error().message);
    benchmark::DoNotOptimize(doc);
  }
}

void BM_ImportDocument(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(import_or_die(big_text(), kOutbounds));
  g_peaks.import_big = peak_of([] { benchmark::DoNotOptimize(import_or_die(big_text(), kOutbounds)); });
  g_peaks.import_small = peak_of([] { benchmark::DoNotOptimize(import_or_die(small_text(), kOutbounds)); });
}

void BM_LoadServersFile(benchmark::State& st) {
  const std::string file = servers_file_or_die(import_or_die(big_text(), kOutbounds));
  for (auto _ : st) benchmark::DoNotOptimize(load_or_die(file));
  g_peaks.load_big = peak_of([&] { benchmark::DoNotOptimize(load_or_die(file)); });
  const std::string small = servers_file_or_die(import_or_die(small_text(), kOutbounds));
  g_peaks.load_small = peak_of([&] { benchmark::DoNotOptimize(load_or_die(small)); });
}

// A data folder holding `servers_file` as its servers.json, in a temporary
// folder removed at the end of the run.
state::AppPaths data_folder_with(const std::string& name, const std::string& servers_file) {
  static const test::TempDir folders;
  const state::AppPaths paths = state::AppPaths::under(folders / name);
  for (const std::filesystem::path& p : {paths.core_dir, paths.logs_dir, paths.config_dir}) {
    std::filesystem::create_directories(p);
  }
  if (!platform::write_file_atomically(paths.servers_file, servers_file)) die("servers.json could not be written");
  return paths;
}

// What a start does with every server before its sweep: the state files
// loaded and installed as the program's start-up does (servers.json read,
// its links re-derived), the fastest cache's key (at setup, then twice in
// the measurement), whether each server can be probed (no cores here: the
// answer is a refusal, reached after the same reading of the server) and
// the list's text in the first snapshot.
void start(benchmark::State& st, const state::AppPaths& paths) {
  const runtime::ProbeCores cores;
  const shell::RestoreWindowsProxy no_proxy_lease = [](const state::WindowsProxyState&,
                                                       const std::filesystem::path&) { return ok(); };
  std::size_t shown = 0;
  for (auto _ : st) {
    state::TovraAppState app_state(paths);
    shell::load_state_at_start(app_state, no_proxy_lease, false);
    app_state.data.with([&](const state::AppStateData& d) {
      state::TovraSettings settings = d.settings;
      settings.ping_method = "http_get";
      for (int i = 0; i < 3; ++i) benchmark::DoNotOptimize(runtime::fastest_fingerprint(d.servers, settings, cores.endpoints));
      for (const state::TovraServer& s : d.servers) benchmark::DoNotOptimize(runtime::probe_possible(s, settings, cores));
      std::string snapshot_servers;
      state::write_servers_compact(snapshot_servers, state::ShownServers(d.servers, {}));
      shown = d.servers.size();
      benchmark::DoNotOptimize(snapshot_servers);
    });
  }
  if (shown != kStartServers) die("the start installed " + std::to_string(shown) + " servers");
}

// servers.json of 5,000 servers of one document, by its route's rules.
std::map<std::size_t, std::string> g_provider_files;

void BM_StartProviderServers(benchmark::State& st) {
  const auto rules = static_cast<std::size_t>(st.range(0));
  std::string& file = g_provider_files[rules];
  if (file.empty()) file = servers_file_or_die(import_or_die(provider_text(kStartServers, rules), kStartServers));
  start(st, data_folder_with("provider-" + std::to_string(rules), file));
}

void BM_StartLinkServers(benchmark::State& st) {
  static const std::string file = servers_file_or_die(import_or_die(bench::share_link_body(kStartServers), 0));
  start(st, data_folder_with("links", file));
}

BENCHMARK(BM_ParseDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadServersFile)->Unit(benchmark::kMillisecond);
// The load shares a long list out among threads: their processor time counts.
BENCHMARK(BM_StartLinkServers)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartProviderServers)->Arg(2)->Arg(kRules)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// Keeps each benchmark's CPU time per iteration, in milliseconds.
class CpuKeeper : public bench::TimeKeeper {
 public:
  std::map<std::string, double> cpu_ms;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        const std::string& args = r.run_name.args;
        cpu_ms[r.run_name.function_name + (args.empty() ? "" : "/" + args)] = r.GetAdjustedCPUTime() *
                                           benchmark::GetTimeUnitMultiplier(benchmark::kMillisecond) /
                                           benchmark::GetTimeUnitMultiplier(r.time_unit);
      }
    }
    TimeKeeper::ReportRuns(runs);
  }
};

double mib(std::size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }
double ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  CpuKeeper reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double parse = reporter.ms["BM_ParseDocument"];
  const double import = reporter.ms["BM_ImportDocument"];
  std::printf("\nprovider document in provider key order: %zu outbounds, %zu route rules, %.2f MiB\n", kOutbounds,
              kRules, mib(big_text().size()));
  std::printf("%-44s %9.2f ms\n", "one parse of the document:", parse);
  std::printf("%-44s %9.2f ms = parse + %.2f ms (goal: parse + 100 ms)\n", "import of the document:", import,
              import - parse);
  const auto peaks = [](const char* label, std::size_t big, std::size_t small) {
    std::printf("%-44s %9.2f MiB, %.2f times the 2-rule route's %.2f MiB (goal: at most 2)\n", label, mib(big),
                ratio(static_cast<double>(big), static_cast<double>(small)), mib(small));
  };
  peaks("peak heap of the import:", g_peaks.import_big, g_peaks.import_small);
  peaks("peak heap of loading its servers.json:", g_peaks.load_big, g_peaks.load_small);
  std::printf("%-44s %9.2f ms\n", "loading its servers.json:", reporter.ms["BM_LoadServersFile"]);
  const double links = reporter.cpu_ms["BM_StartLinkServers"];
  for (const std::size_t rules : {std::size_t{2}, kRules}) {
    const double provider = reporter.cpu_ms["BM_StartProviderServers/" + std::to_string(rules)];
    const std::string label = "start on 5,000 servers, " + std::to_string(rules) + "-rule route:";
    std::printf("%-44s %9.2f ms CPU, %.2f times %.2f ms for %zu share links (goal: at most 3)\n", label.c_str(),
                provider, ratio(provider, links), links, kStartServers);
  }
  benchmark::Shutdown();
  return 0;
}
