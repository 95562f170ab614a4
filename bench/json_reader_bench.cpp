// The JSON reader on text as its writers order it.
// - One object of 100,000 keys whose keys arrive in ascending, descending and
//   shuffled order. A provider's answer chooses the order, so the three
//   figures should stay within about 2x of each other.
// - A provider's sing-box document (1,000 outbounds, a 2,000-rule route)
//   written in the order a provider's generator writes its keys (type, tag,
//   server, ...), not sorted as the program's own writer sorts them, beside
//   the same bytes read by simdjson and nlohmann::json. Prints the ratios
//   with the goal beside them.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <simdjson.h>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "common/json/reader.h"

namespace {

constexpr int kKeys = 100000;
constexpr int kOutbounds = 1000;
constexpr int kRules = 2000;
// The reader's throughput on a provider's document, at least this share of
// simdjson's.
constexpr double kSimdjsonGoal = 0.25;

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

// One outbound as provider panels write it: the keys in the order of the
// core's documentation, indented by two spaces.
void append_outbound(std::string& out, int i) {
  char node[160];
  std::snprintf(node, sizeof node,
                "    {\n      \"type\": \"vless\",\n      \"tag\": \"node-%04d\",\n      \"server\": \"%d.%d.%d.%d\",\n"
                "      \"server_port\": 443,\n",
                i, 10 + i % 200, (i / 200) % 250, i % 250, 1 + i % 253);
  out += node;
  out += "      \"uuid\": \"0b6c1d52-aaaa-4bbb-8ccc-123456789abc\",\n      \"flow\": \"xtls-rprx-vision\",\n"
         "      \"packet_encoding\": \"xudp\",\n      \"tls\": {\n        \"enabled\": true,\n"
         "        \"server_name\": \"cdn.example.com\",\n        \"utls\": {\n          \"enabled\": true,\n"
         "          \"fingerprint\": \"chrome\"\n        },\n        \"reality\": {\n          \"enabled\": true,\n"
         "          \"public_key\": \"Zb7Qn0dYw8m3pA5vX2kLr9sT4uH6jC1eF0gN8bV2c3E\",\n"
         "          \"short_id\": \"6ba85179e30d4fc2\"\n        }\n      }\n    }";
}

void append_rule(std::string& out, int i) {
  char rule[200];
  std::snprintf(rule, sizeof rule,
                "      {\n        \"domain_suffix\": [\n          \"site%d.example\",\n          \"cdn%d.example\"\n"
                "        ],\n        \"outbound\": \"%s\"\n      }",
                i, i, i % 3 == 0 ? "direct" : "proxy");
  out += rule;
}

const std::string& provider_document_text() {
  static const std::string text = [] {
    std::string out = "{\n  \"log\": {\n    \"level\": \"warn\"\n  },\n  \"outbounds\": [\n";
    out += "    {\n      \"type\": \"selector\",\n      \"tag\": \"proxy\",\n      \"outbounds\": [\n";
    for (int i = 0; i < kOutbounds; ++i) {
      char tag[32];
      std::snprintf(tag, sizeof tag, "%s        \"node-%04d\"", i > 0 ? ",\n" : "", i);
      out += tag;
    }
    out += "\n      ]\n    }";
    for (int i = 0; i < kOutbounds; ++i) {
      out += ",\n";
      append_outbound(out, i);
    }
    out += ",\n    {\n      \"type\": \"direct\",\n      \"tag\": \"direct\"\n    }\n  ],\n  \"route\": {\n    \"rules\": [\n";
    for (int i = 0; i < kRules; ++i) {
      if (i > 0) out += ",\n";
      append_rule(out, i);
    }
    out += "\n    ],\n    \"final\": \"proxy\"\n  }\n}\n";
    return out;
  }();
  return text;
}

void set_bytes(benchmark::State& st, const std::string& text) {
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * static_cast<std::int64_t>(text.size()));
}

void BM_ProviderDocument_TovraReader(benchmark::State& st) {
  const std::string& text = provider_document_text();
  for (auto _ : st) {
    auto value = tovra::json::parse(text);
    if (!value) st.SkipWithError(value.error().message.c_str());
    benchmark::DoNotOptimize(value);
  }
  set_bytes(st, text);
}
void BM_ProviderDocument_Nlohmann(benchmark::State& st) {
  const std::string& text = provider_document_text();
  for (auto _ : st) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  set_bytes(st, text);
}
void BM_ProviderDocument_Simdjson(benchmark::State& st) {
  const std::string& text = provider_document_text();
  simdjson::dom::parser parser;
  simdjson::padded_string padded(text);
  for (auto _ : st) benchmark::DoNotOptimize(parser.parse(padded));
  set_bytes(st, text);
}

BENCHMARK_CAPTURE(read_object, ascending_100000_keys, Order::Ascending)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read_object, descending_100000_keys, Order::Descending)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read_object, random_100000_keys, Order::Random)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProviderDocument_TovraReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProviderDocument_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProviderDocument_Simdjson)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tovra::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double vs_simdjson = reporter.ratio("BM_ProviderDocument_Simdjson", "BM_ProviderDocument_TovraReader");
  std::printf("\nprovider document in provider key order (%zu bytes): reader throughput vs nlohmann: %.2fx; "
              "vs simdjson: %.3fx (goal >= %.2fx%s)\n",
              provider_document_text().size(),
              reporter.ratio("BM_ProviderDocument_Nlohmann", "BM_ProviderDocument_TovraReader"), vs_simdjson,
              kSimdjsonGoal, vs_simdjson >= kSimdjsonGoal ? "" : ", missed");
  benchmark::Shutdown();
  return 0;
}
