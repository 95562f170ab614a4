// Reads and writes a 5,000-server servers.json and a full settings.json, and
// compares the JSON reader with nlohmann::json and simdjson on the same bytes:
// servers.json as the program writes it (its records' own key order: id,
// order, name, ...) and settings.json. Prints the throughput ratios at the
// end, with the goal beside them.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <simdjson.h>
#include <string>

#include "bench/bench_servers.h"
#include "bench/ratio_reporter.h"
#include "common/json/reader.h"
#include "desktop/state/records/server.h"
#include "desktop/state/records/settings.h"

namespace {

using namespace tovra;

// Builds n records from bench_server(0) to bench_server(n - 1) and gives each a link holding its
// own address, so the links differ wherever the addresses do.
std::vector<state::TovraServer> make_servers(std::size_t n) {
  std::vector<state::TovraServer> list;
  list.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    state::TovraServer s = bench::bench_server(i);
    // The link is set on the parsed value, not on the record; only the assignment back to s.raw
    // below puts it in the record.
    json::Value raw = s.raw.parse();
    raw.as_object().set(
        "_raw_link", json::Value("vless://0b6c1d52-aaaa-4bbb-8ccc-123456789abc@" + s.address +
                                 ":443?security=reality&sni=cdn.example.com&fp=chrome&pbk=Zb7Qn0dYw8m3pA5vX2kLr9sT4uH6jC1eF0gN8bV2c3E&sid=6ba85179e30d4fc2&flow=xtls-rprx-vision#Node"));
    s.raw = raw;
    list.push_back(std::move(s));
  }
  return list;
}

// servers.json as an older version wrote it: plain raw objects (the same
// bytes for every reader; protection is measured separately).
const std::string& plain_servers_text() {
  // The static is filled on the first call and later calls return the same string. Callers fetch
  // it before their timing loop, so building 5,000 records is not measured.
  static const std::string text = [] {
    std::string out;
    state::write_servers_compact(out, make_servers(5000));
    // The writer gives compact text, so it is parsed again to be laid out with indentation.
    auto v = json::parse(out);
    return json::to_indented(*v);
  }();
  return text;
}

// servers.json as this version writes it.
const std::string& program_servers_text() {
  // Being local to the function, this static is built at first use, after main has set
  // XDG_CONFIG_HOME. At namespace scope it would be built before main runs, without that folder.
  static const std::string text = *state::serialize_servers(make_servers(5000));
  return text;
}

// The reader's throughput on the program's own servers.json, at least this
// share of simdjson's.
constexpr double kSimdjsonGoal = 0.25;

const std::string& settings_text() {
  static const std::string text = [] {
    state::TovraSettings s = state::default_settings();
    // Adds 40 rules of each kind to the defaults. For i = 0 they are "App 0" with C:\Program
    // Files\App0\app.exe, and example0.com sent to "proxy". Each path holds three backslashes,
    // which JSON must escape, so the readers also meet strings with escapes.
    for (int i = 0; i < 40; ++i) {
      s.app_rules.push_back({"App " + std::to_string(i), "C:\\Program Files\\App" + std::to_string(i) + "\\app.exe",
                             "proxy", std::string("desktop-scan")});
      s.premium_route_rules.push_back(json::Value(json::Object{
          {"domain_suffix", json::Value(json::Array{json::Value("example" + std::to_string(i) + ".com")})},
          {"outbound", json::Value("proxy")}}));
    }
    std::string compact;
    state::write_settings_compact(compact, s);
    return json::to_indented(*json::parse(compact));
  }();
  return text;
}

// Call this after the timing loop, when iterations() is the full count: 10 passes over 2,000 bytes
// report 20,000. Both factors are widened first so the product is 64-bit.
void set_bytes(benchmark::State& st, const std::string& text) {
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * static_cast<std::int64_t>(text.size()));
}

void BM_ServersJson_TovraReader(benchmark::State& st) {
  const std::string& text = program_servers_text();
  // The result is a temporary, so each pass pays for building and for releasing it. DoNotOptimize
  // keeps the compiler from dropping the unused parse.
  for (auto _ : st) benchmark::DoNotOptimize(json::parse(text));
  set_bytes(st, text);
}
void BM_ServersJson_Nlohmann(benchmark::State& st) {
  const std::string& text = program_servers_text();
  for (auto _ : st) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  set_bytes(st, text);
}
void BM_ServersJson_Simdjson(benchmark::State& st) {
  const std::string& text = program_servers_text();
  // The parser lives outside the loop and reuses its buffers between passes. simdjson needs spare
  // bytes after the input, so the padded copy is also made once, untimed.
  simdjson::dom::parser parser;
  simdjson::padded_string padded(text);
  for (auto _ : st) benchmark::DoNotOptimize(parser.parse(padded));
  set_bytes(st, text);
}
void BM_SettingsJson_TovraReader(benchmark::State& st) {
  const std::string& text = settings_text();
  for (auto _ : st) benchmark::DoNotOptimize(json::parse(text));
  set_bytes(st, text);
}
void BM_SettingsJson_Nlohmann(benchmark::State& st) {
  const std::string& text = settings_text();
  for (auto _ : st) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  set_bytes(st, text);
}
void BM_SettingsJson_Simdjson(benchmark::State& st) {
  const std::string& text = settings_text();
  simdjson::dom::parser parser;
  simdjson::padded_string padded(text);
  for (auto _ : st) benchmark::DoNotOptimize(parser.parse(padded));
  set_bytes(st, text);
}

// The records themselves: typed reading and the file writers.
void BM_ServerRecords_Read(benchmark::State& st) {
  // This text and the one in BM_ServerRecords_ReadProtected both come from make_servers(5000), so
  // the pair compares two written forms of the same records.
  const std::string& text = plain_servers_text();
  for (auto _ : st) benchmark::DoNotOptimize(state::parse_servers_json(text));
  set_bytes(st, text);
}
void BM_ServerRecords_ReadProtected(benchmark::State& st) {
  const std::string& text = program_servers_text();
  for (auto _ : st) benchmark::DoNotOptimize(state::parse_servers_json(text));
  set_bytes(st, text);
}
void BM_ServerRecords_WriteProtected(benchmark::State& st) {
  // The records are made before the loop, so only serializing is timed. No byte count is set, so
  // this one reports time without throughput.
  const auto servers = make_servers(5000);
  for (auto _ : st) benchmark::DoNotOptimize(state::serialize_servers(servers));
}
void BM_SettingsRecord_ReadWrite(benchmark::State& st) {
  const std::string& text = settings_text();
  for (auto _ : st) {
    // One pass is a read and a write, yet set_bytes counts the input text once, so the rate is for
    // the whole round trip.
    auto s = state::parse_settings_json(text);
    benchmark::DoNotOptimize(state::serialize_settings(*s));
  }
  set_bytes(st, text);
}

// main looks up results by these function names as strings, so renaming a ServersJson or
// SettingsJson benchmark means changing its ratio() calls too. The unit affects only how times are
// shown.
BENCHMARK(BM_ServersJson_TovraReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServersJson_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServersJson_Simdjson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SettingsJson_TovraReader)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SettingsJson_Nlohmann)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SettingsJson_Simdjson)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServerRecords_Read)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServerRecords_ReadProtected)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServerRecords_WriteProtected)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SettingsRecord_ReadWrite)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Protection keys of this run live in a folder of its own.
  const auto key_home = std::filesystem::temp_directory_path() / "tovra-bench-keys";
  ::setenv("XDG_CONFIG_HOME", key_home.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  tovra::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Both benchmarks parse the same bytes, so throughput is the inverse of time: 2 ms for simdjson
  // against 8 ms for the reader is 0.25, which just meets the goal.
  const double vs_simdjson = reporter.ratio("BM_ServersJson_Simdjson", "BM_ServersJson_TovraReader");
  // A missed goal only adds ", missed" to the line; the exit code stays 0.
  std::printf("\nservers.json as the program writes it (%zu bytes): reader throughput vs nlohmann: %.2fx; "
              "vs simdjson: %.3fx (goal >= %.2fx%s)\n",
              program_servers_text().size(), reporter.ratio("BM_ServersJson_Nlohmann", "BM_ServersJson_TovraReader"),
              vs_simdjson, kSimdjsonGoal, vs_simdjson >= kSimdjsonGoal ? "" : ", missed");
  std::printf("settings.json (%zu bytes): reader throughput vs nlohmann: %.2fx; vs simdjson: %.2fx\n",
              settings_text().size(), reporter.ratio("BM_SettingsJson_Nlohmann", "BM_SettingsJson_TovraReader"),
              reporter.ratio("BM_SettingsJson_Simdjson", "BM_SettingsJson_TovraReader"));
  // Removed only after the reports, because program_servers_text() may be built for the first time
  // there when a filter skipped the benchmarks that use it.
  std::filesystem::remove_all(key_home);
  benchmark::Shutdown();
  return 0;
}
