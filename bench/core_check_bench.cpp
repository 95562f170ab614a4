// What the check of the pinned sing-box costs a start or a ping: with no
// core running from it (hashed and copied), and while another holds its
// verified copy (a connection's core, or another ping of a sweep).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "desktop/runtime/cores/core_programs.h"

namespace tovra {
namespace {

const runtime::CoreProgram kSingBox{"sing-box", "sing-box", TOVRA_SING_BOX_SHA256};
const std::string kPath = TOVRA_SING_BOX_PATH;

void check(benchmark::State& st, runtime::VerifiedPrograms& shared) {
  auto verified = shared.verify(kSingBox, kPath);
  if (!verified) st.SkipWithError(verified.error().message.c_str());
  benchmark::DoNotOptimize(verified);
}

void BM_CoreCheckNobodyHolds(benchmark::State& st) {
  runtime::VerifiedPrograms shared;
  for (auto _ : st) check(st, shared);
}
BENCHMARK(BM_CoreCheckNobodyHolds)->Unit(benchmark::kMillisecond);

void BM_CoreCheckWhileHeld(benchmark::State& st) {
  runtime::VerifiedPrograms shared;
  const auto held = shared.verify(kSingBox, kPath);
  if (!held) {
    st.SkipWithError(held.error().message.c_str());
    return;
  }
  for (auto _ : st) check(st, shared);
}
BENCHMARK(BM_CoreCheckWhileHeld)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tovra

int main(int argc, char** argv) {
  if (tovra::kPath.empty()) {
    std::fprintf(stderr, "core_check_bench: sing-box is not installed\n");
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
