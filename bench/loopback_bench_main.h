#pragma once
// The main of a benchmark that runs the real sing-box on loopback: it enters
// a namespace of its own with only loopback before any thread, or says why
// it cannot and runs nothing.

#include <benchmark/benchmark.h>

#include <string>

#include "tests/support/loopback_host.h"

namespace tovra::bench {

inline int run_loopback_benchmarks(const char* program, const std::string& sing_box, int argc, char** argv) {
  if (!test::e2e::enter_loopback_with_sing_box(program, sing_box)) return 0;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace tovra::bench
