#pragma once
// The console reporter that also keeps each benchmark's CPU time per
// iteration, so a benchmark's summary can say how two readers compare.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace tovra::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Plain text: a reporter of our own does not follow --benchmark_color.
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        seconds_[r.benchmark_name()] = r.cpu_accumulated_time / static_cast<double>(r.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // How many times longer `slower` took than `faster`; 0 when either did not run.
  double ratio(const std::string& slower, const std::string& faster) const {
    auto a = seconds_.find(slower), b = seconds_.find(faster);
    if (a == seconds_.end() || b == seconds_.end() || b->second <= 0) return 0;
    return a->second / b->second;
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace tovra::bench
