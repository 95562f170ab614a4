// A large provider's sing-box document: 1,000 VLESS-REALITY outbounds behind
// a selector, about half a megabyte. Its servers share one copy of it, so
// every step costs about what the document does, whatever the list's
// length. Each step is printed beside one parse of the document in the same
// run: the import and apply of a fetched answer (the state files written),
// `select_server` on one of its servers, the sing-box configuration built
// for one of them, and the bytes of servers.json per byte of the document.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/quiet_program.h"
#include "common/json/reader.h"
#include "common/sync/task_pool.h"
#include "desktop/coreconfig/sing_box_config.h"
#include "desktop/servers/config_import.h"
#include "desktop/state/ports/app_handle.h"
#include "desktop/state/store/settings_commands.h"
#include "desktop/state/store/state_transaction.h"
#include "desktop/subscriptions/subscription_apply.h"

namespace {

using namespace tovra;

constexpr std::size_t kOutbounds = 1000;

std::string hex_of(std::size_t n, std::size_t width) {
  std::string out(width, '0');
  for (std::size_t i = width; i-- > 0 && n > 0; n >>= 4) out[i] = "0123456789abcdef"[n & 15];
  return out;
}

json::Value provider_document() {
  json::Array outbounds;
  json::Array tags;
  for (std::size_t i = 0; i < kOutbounds; ++i) {
    const std::string tag = "NL Amsterdam " + std::to_string(i + 1);
    tags.push_back(json::Value(tag));
    json::Object reality{{"enabled", true},
                         {"public_key", "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0"},
                         {"short_id", hex_of(i, 8)}};
    json::Object tls{{"enabled", true},
                     {"server_name", "www.example.com"},
                     {"utls", json::Value(json::Object{{"enabled", true}, {"fingerprint", "chrome"}})},
                     {"reality", json::Value(std::move(reality))}};
    outbounds.push_back(json::Value(json::Object{
        {"type", "vless"},
        {"tag", tag},
        {"server", "nl" + std::to_string(i + 1) + ".example.net"},
        {"server_port", json::Value(std::uint64_t{443})},
        {"uuid", hex_of(i, 8) + "-aaaa-4bbb-8ccc-" + hex_of(i * 7919, 12)},
        {"flow", "xtls-rprx-vision"},
        {"tls", json::Value(std::move(tls))}}));
  }
  json::Array groups;
  groups.push_back(json::Value(json::Object{{"type", "selector"}, {"tag", "proxy"}, {"outbounds", json::Value(tags)}}));
  groups.push_back(json::Value(json::Object{{"type", "direct"}, {"tag", "direct"}}));
  for (json::Value& o : outbounds) groups.push_back(std::move(o));
  json::Array rule_sets;
  for (const char* name : {"geosite-ads", "geoip-ru", "geosite-ru"}) {
    rule_sets.push_back(json::Value(json::Object{{"tag", name},
                                                 {"type", "remote"},
                                                 {"format", "binary"},
                                                 {"url", std::string("https://rules.example/") + name + ".srs"}}));
  }
  json::Array rules;
  rules.push_back(json::Value(json::Object{{"rule_set", "geoip-ru"}, {"outbound", "direct"}}));
  rules.push_back(json::Value(json::Object{{"rule_set", "geosite-ru"}, {"outbound", "direct"}}));
  json::Object route{{"rules", json::Value(std::move(rules))},
                     {"rule_set", json::Value(std::move(rule_sets))},
                     {"final", "proxy"}};
  return json::Value(json::Object{{"outbounds", json::Value(std::move(groups))}, {"route", json::Value(std::move(route))}});
}

const std::string& document_text() {
  static const std::string text = json::to_indented(provider_document());
  return text;
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "provider_document_bench: %s\n", why.c_str());
  std::exit(1);
}

std::vector<state::TovraServer> imported() {
  auto servers = servers::import_config_text(document_text());
  if (!servers) die("import failed: " + servers.error().message);
  if (servers->size() != kOutbounds) die("the document gave " + std::to_string(servers->size()) + " servers");
  return std::move(*servers);
}

std::filesystem::path data_dir() { return std::filesystem::temp_directory_path() / "tovra-bench-provider-document"; }

// The program's state on a fresh data folder, with the handle to run it.
struct Program {
  bench::QuietRuntime runtime;
  bench::NoLaunch launch;
  bench::NoEvents events;
  sync::TaskPool pool;
  state::TovraAppState state;
  state::AppHandle app{runtime, launch, events, pool};
  Program() : state(make_state()) {}
  static state::TovraAppState make_state() {
    std::filesystem::remove_all(data_dir());
    std::filesystem::create_directories(data_dir() / "logs");
    state::AppStateData d = state::initial_runtime_state();
    d.settings.subscription_url = "https://sub.example.com/api/sub/token";
    return state::TovraAppState(state::AppPaths::under(data_dir()), std::move(d));
  }
};

std::uintmax_t g_servers_file_bytes = 0;

void BM_ParseDocument(benchmark::State& st) {
  for (auto _ : st) {
    auto doc = json::parse(document_text());
    if (!doc) die(doc.error().message);
    benchmark::DoNotOptimize(doc);
  }
}

// What a fetch does with the answer, then the apply and its commit.
void BM_ImportAndApply(benchmark::State& st) {
  Program p;
  std::uint64_t n = 0;
  for (auto _ : st) {
    ++n;
    auto servers = servers::import_config_text(document_text());
    if (!servers) die("import failed: " + servers.error().message);
    auto applied = subscriptions::apply_subscription_servers(p.app, p.state, std::move(*servers), state::SubscriptionMeta{},
                                                             "https://sub.example.com/api/sub/token",
                                                             subscriptions::SubscriptionOrigin::DueRefresh,
                                                             1700000000000 + n);
    if (!applied) die("apply failed: " + applied.error().message);
  }
  std::error_code ec;
  g_servers_file_bytes = std::filesystem::file_size(p.state.paths.servers_file, ec);
}

void BM_SelectServer(benchmark::State& st) {
  Program p;
  std::vector<state::TovraServer> servers = imported();
  p.state.data.with([&](state::AppStateData& d) { d.servers = servers; });
  if (Status first = state::persist_state_transaction(p.state, std::nullopt); !first) die(first.error().message);
  std::size_t n = 0;
  for (auto _ : st) {
    // Every pick another server, so every one writes the settings.
    const std::string& id = servers[(n++ * 37) % servers.size()].id;
    auto selected = state::select_server(p.app, p.state, id);
    if (!selected) die("select_server failed: " + selected.error().message);
    benchmark::DoNotOptimize(selected);
  }
}

// From the stored server, as a start builds it: the raw's tree with the
// shared document, then the configuration.
void BM_BuildConfig(benchmark::State& st) {
  const std::vector<state::TovraServer> servers = imported();
  const state::TovraServer& server = servers[servers.size() / 2];
  state::TovraSettings settings = state::default_settings();
  settings.provider_route = true;
  settings.routing_profile = "provider";
  for (auto _ : st) {
    auto config = coreconfig::build_sing_box_config(server, state::server_raw_tree(server), settings, "/var/lib/tovra",
                                                    server.address, std::nullopt,
                                                    std::string("00000000-0000-4000-8000-000000000000"));
    if (!config) die("build failed: " + config.error().message);
    benchmark::DoNotOptimize(config);
  }
}

BENCHMARK(BM_ParseDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildConfig)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportAndApply)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectServer)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  bench::TimeKeeper reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double parse = reporter.ms["BM_ParseDocument"];
  std::printf("\nprovider document: %zu outbounds behind a selector, %.2f MiB\n", kOutbounds,
              static_cast<double>(document_text().size()) / (1024.0 * 1024.0));
  std::printf("%-36s %8.2f ms\n", "one parse of the document:", parse);
  const auto ratio = [&](const char* label, const char* name) {
    const double t = reporter.ms[name];
    std::printf("%-36s %8.2f ms, %.2f times one parse\n", label, t, parse > 0 ? t / parse : 0.0);
  };
  ratio("import and apply of the answer:", "BM_ImportAndApply");
  ratio("select_server on one of its servers:", "BM_SelectServer");
  ratio("configuration build (aim: under 1):", "BM_BuildConfig");
  std::printf("%-36s %8.2f bytes per document byte (%ju bytes)\n", "servers.json:",
              static_cast<double>(g_servers_file_bytes) / static_cast<double>(document_text().size()),
              g_servers_file_bytes);
  benchmark::Shutdown();
  std::filesystem::remove_all(data_dir());
  return 0;
}
