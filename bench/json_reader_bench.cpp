// Reads one object of 100,000 keys whose keys arrive in ascending,
// descending and shuffled order. A provider's answer chooses the order, so
// the three figures should stay within about 2x of each other.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/json/reader.h"

namespace {

constexpr int kKeys = 100000;

enum class Order { Ascending, Descending, Random };

std::string object_text(Order order) {
  std::vector<std::string> keys;
  keys.reserve(kKeys);
  for (int i = 0; i < kKeys; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "key%06d", i);
    keys.emplace_back(key);
  }
  if (order == Order::Descending) std::reverse(keys.begin(), keys.end());
  if (order == Order::Random) std::shuffle(keys.begin(), keys.end(), std::mt19937(2024));
  std::string text = "{";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) text += ',';
    text += '"' + keys[i] + "\":" + std::to_string(i);
  }
  return text + '}';
}

void read_object(benchmark::State& st, Order order) {
  const std::string text = object_text(order);
  for (auto _ : st) {
    auto value = tovra::json::parse(text);
    if (!value || value->as_object().size() != static_cast<std::size_t>(kKeys)) st.SkipWithError("read failed");
    benchmark::DoNotOptimize(value);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}

BENCHMARK_CAPTURE(read_object, ascending_100000_keys, Order::Ascending)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read_object, descending_100000_keys, Order::Descending)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read_object, random_100000_keys, Order::Random)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
