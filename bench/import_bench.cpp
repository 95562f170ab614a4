// Imports subscription bodies as a refresh does: 20,000 share links of every
// kind (plain and base64-wrapped) and a Clash document of 5,000 proxies, each
// server fingerprinted as the merge and the fastest cache do. Prints servers
// per second at the end beside its goal: 100,000 share links per second on
// one core, fingerprints included, and the import alone at least the 150,000
// of a widely used Go converter.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/import_bodies.h"
#include "desktop/servers/config_import.h"
#include "desktop/servers/server_identity.h"

namespace {

using namespace tovra;

constexpr std::size_t kLinks = 20000;
constexpr std::size_t kClashProxies = 5000;

const std::string& links_body() {
  static const std::string body = bench::share_link_body(kLinks);
  return body;
}
// Fewer links wrapped: base64 adds a third, and an import reads at most
// kMaxImportTextBytes, as a subscription download does.
constexpr std::size_t kWrappedLinks = 15000;
const std::string& wrapped_body() {
  static const std::string body = bench::base64_wrapped(bench::share_link_body(kWrappedLinks));
  return body;
}
const std::string& clash_body() {
  static const std::string body = bench::clash_document(kClashProxies);
  return body;
}

std::vector<servers::TovraServer> import_or_abort(const std::string& text) {
  auto list = servers::import_config_text(text);
  if (!list) {
    std::fprintf(stderr, "import failed: %s\n", list.error().message.c_str());
    std::abort();
  }
  return std::move(*list);
}

// What one refresh does with a body: import, then every fingerprint.
void import_and_fingerprint(benchmark::State& st, const std::string& text) {
  std::size_t servers = 0;
  for (auto _ : st) {
    std::vector<servers::TovraServer> list = import_or_abort(text);
    for (const servers::TovraServer& s : list) benchmark::DoNotOptimize(servers::server_fingerprint(s));
    servers = list.size();
  }
  const auto total = static_cast<double>(servers) * static_cast<double>(st.iterations());
  st.counters["servers"] = static_cast<double>(servers);
  st.counters["servers_per_s"] = benchmark::Counter(total, benchmark::Counter::kIsRate);
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * static_cast<std::int64_t>(text.size()));
}

void BM_ShareLinks(benchmark::State& st) { import_and_fingerprint(st, links_body()); }
void BM_ShareLinksBase64(benchmark::State& st) { import_and_fingerprint(st, wrapped_body()); }
void BM_ClashYaml(benchmark::State& st) { import_and_fingerprint(st, clash_body()); }

// The halves of BM_ShareLinks, to see where the time goes.
void BM_ShareLinks_ImportOnly(benchmark::State& st) {
  std::size_t servers = 0;
  for (auto _ : st) {
    auto list = import_or_abort(links_body());
    servers = list.size();
    benchmark::DoNotOptimize(list.data());
  }
  st.counters["servers_per_s"] =
      benchmark::Counter(static_cast<double>(servers) * static_cast<double>(st.iterations()),
                         benchmark::Counter::kIsRate);
}
void BM_ShareLinks_FingerprintsOnly(benchmark::State& st) {
  const std::vector<servers::TovraServer> list = import_or_abort(links_body());
  for (auto _ : st) {
    for (const servers::TovraServer& s : list) benchmark::DoNotOptimize(servers::server_fingerprint(s));
  }
  st.counters["servers_per_s"] =
      benchmark::Counter(static_cast<double>(list.size()) * static_cast<double>(st.iterations()),
                         benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ShareLinks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShareLinksBase64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClashYaml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShareLinks_ImportOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShareLinks_FingerprintsOnly)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's servers per second (a single run, or the median of
// repeated runs) for the summary.
class RateKeeper : public benchmark::ConsoleReporter {
 public:
  // Plain text: a reporter of our own does not follow --benchmark_color.
  RateKeeper() : ConsoleReporter(OO_Tabular) {}
  std::map<std::string, double> rates;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const bool wanted = r.run_type == Run::RT_Iteration || r.aggregate_name == "median";
      auto it = r.counters.find("servers_per_s");
      if (wanted && r.iterations > 0 && it != r.counters.end()) rates[r.run_name.function_name] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateKeeper reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  using Body = const std::string& (*)();
  // `aim`: the rate to reach, printed beside the figure with the ratio to
  // it; 0 for none.
  const auto show = [&](const char* name, const char* what, Body body, double aim, const char* aim_name) {
    auto it = reporter.rates.find(name);
    if (it == reporter.rates.end()) return;
    std::printf("%-48s %9.0f servers/s", what, it->second);
    if (aim > 0) std::printf("  %s %.0f/s: %.2fx", aim_name, aim, it->second / aim);
    if (body != nullptr) std::printf("  (%.1f MiB body)", static_cast<double>(body().size()) / (1024.0 * 1024.0));
    std::printf("\n");
  };
  // The goal of a refresh on one core, and the speed of a widely used Go
  // converter on the same mix of links on one CPU (measured apart: it is
  // not built here).
  constexpr double kGoal = 100000;
  constexpr double kPeer = 150000;
  std::printf("\n");
  show("BM_ShareLinks", "share links, with fingerprints:", links_body, kGoal, "goal >=");
  show("BM_ShareLinksBase64", "base64-wrapped share links, with fingerprints:", wrapped_body, kGoal, "goal >=");
  show("BM_ClashYaml", "Clash YAML, with fingerprints:", clash_body, 0, "");
  show("BM_ShareLinks_ImportOnly", "share links, import only:", links_body, kPeer, "goal >= the peer's");
  show("BM_ShareLinks_FingerprintsOnly", "share-link servers, fingerprints only:", nullptr, 0, "");
  benchmark::Shutdown();
  return 0;
}
