// Connect and disconnect in proxy mode on loopback, through the application
// host's dispatcher with the real pinned sing-box: the connect command until
// its committed snapshot comes back, the disconnect command until the
// desktop's proxy settings are given back, and sing-box's own time from its
// start to an open mixed listener. Runs in a network namespace of its own
// with only loopback, the desktop's proxy settings in a keyfile store. The
// same for a provider's server, whose raw carries the provider's whole
// document, beside a plain one: the time, and how many trees were parsed
// from stored texts during the connect. Each connect is set beside
// sing-box's own start on the same configuration in the same run, with the
// goal: at most 60 ms more for a plain server, 150 ms for a provider's.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/json/compact_value.h"
#include "common/json/value.h"
#include "desktop/app/app_host.h"
#include "desktop/runtime/cores/core_process.h"
#include "desktop/runtime/cores/core_programs.h"
#include "desktop/runtime/cores/core_readiness.h"
#include "tests/coreconfig/e2e/child_process.h"
#include "tests/coreconfig/e2e/key_material.h"
#include "tests/coreconfig/e2e/test_servers.h"
#include "tests/support/fake_runtime.h"
#include "tests/support/gsettings_sandbox.h"
#include "bench/loopback_bench_main.h"
#include "tests/support/loopback_host.h"
#include "tests/support/temp_dir.h"

namespace tovra {
namespace {

namespace fs = std::filesystem;
namespace e2e = test::e2e;
using Clock = std::chrono::steady_clock;

const std::string kSingBox = TOVRA_SING_BOX_PATH;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The named steps of one connect as the runtime reports their ends, timed
// from the command's dispatch.
class StepClock final : public runtime::StartObserver {
 public:
  void step_done(state::StartStep step) override { mark(state::start_step_name(step)); }
  void begin() {
    std::lock_guard lk(m_);
    start_ = Clock::now();
    marks_.clear();
  }
  void mark(std::string_view name) {
    std::lock_guard lk(m_);
    marks_.emplace_back(std::string(name), ms_since(start_));
  }
  // Each step's own share, the last one up to `total_ms` (the reply).
  void add_shares(double total_ms) {
    std::lock_guard lk(m_);
    double before = 0;
    for (const auto& [name, at] : marks_) {
      add(name, at - before);
      before = at;
    }
    add("persisted and answered", total_ms - before);
  }
  void print(double runs) const {
    std::fprintf(stdout, "connect steps (mean ms over %.0f runs):\n", runs);
    for (const std::string& name : order_) std::fprintf(stdout, "  %-24s %7.1f\n", name.c_str(), shares_.at(name) / runs);
  }

 private:
  void add(const std::string& name, double ms) {
    if (shares_.emplace(name, 0.0).second) order_.push_back(name);
    shares_[name] += ms;
  }
  std::mutex m_;
  Clock::time_point start_;
  std::vector<std::pair<std::string, double>> marks_;
  std::map<std::string, double> shares_;
  std::vector<std::string> order_;
};

// What a connect may add to sing-box's own start to its listener.
constexpr double kPlainGoalMs = 60;
constexpr double kProviderGoalMs = 150;

// The figure, its reference and the goal side by side.
void print_against_core(bool provider, double connect_ms, double listen_ms) {
  const double goal = provider ? kProviderGoalMs : kPlainGoalMs;
  const double over = connect_ms - listen_ms;
  std::fprintf(stdout,
               "connect of a %s server %.1f ms, sing-box alone to its listener %.1f ms: %+.1f ms (%.2fx); goal "
               "<= %+.0f ms: %s\n",
               provider ? "provider's" : "plain", connect_ms, listen_ms, over, connect_ms / listen_ms, goal,
               over <= goal ? "met" : "MISSED");
}

// How many spare outbounds and route rules the provider document has
// beside the one the connect uses.
constexpr std::size_t kSpareOutbounds = 5000;
constexpr std::size_t kSpareRules = 2000;

// `plain` as a provider sends it: its outbound one of many in the provider's
// document, which the server shares, with the provider's route.
state::TovraServer provider_record(const state::TovraServer& plain) {
  const std::string tag = "Provider node";
  json::Value outbound = plain.raw.parse();
  outbound.as_object().set("tag", json::Value(tag));
  json::Array outbounds{outbound};
  json::Array rules;
  for (std::size_t i = 0; i < kSpareOutbounds; ++i) {
    const std::string spare = "spare-" + std::to_string(i);
    outbounds.push_back(json::Value(json::Object{{"type", json::Value("socks")},
                                                 {"tag", json::Value(spare)},
                                                 {"server", json::Value("127.0.0.1")},
                                                 {"server_port", json::Value(static_cast<unsigned>(20000 + i))},
                                                 {"version", json::Value("5")},
                                                 {"username", json::Value("user-" + std::to_string(i * 7919))},
                                                 {"password", json::Value(std::string(24, 'a' + i % 26))}}));
    if (i < kSpareRules) {
      rules.push_back(json::Value(json::Object{
          {"domain_suffix", json::Value(json::Array{json::Value(spare + ".example.net"), json::Value(spare + ".example.org")})},
          {"outbound", json::Value(spare)}}));
    }
  }
  json::Value route(json::Object{{"rules", json::Value(std::move(rules))}, {"final", json::Value(tag)}});
  json::Value root(json::Object{{"outbounds", json::Value(std::move(outbounds))}, {"route", route}});
  state::TovraServer s = plain;
  s.document = state::make_provider_document(state::ProviderDocumentKind::SingBox, std::move(root));
  outbound.as_object().set(std::string(state::kSingBoxDocumentKey), json::Value(s.document->digest));
  outbound.as_object().set("_sing_box_selected_tag", json::Value(tag));
  s.raw = outbound;
  s.provider_route = route;
  return s;
}

// Everything one run uses: a test server, the check target, the host.
struct Loopback {
  StepClock steps;
  test::TempDir dir;
  e2e::CheckTarget check;
  std::unique_ptr<e2e::ChildProcess> server;
  test::RecordingSnapshotSink events;
  std::unique_ptr<app::AppHost> host;
  std::string error;
  std::size_t raw_bytes = 0;

  explicit Loopback(bool provider) {
    const e2e::KeyMaterial& keys = e2e::key_material(kSingBox);
    if (!keys.error.empty()) {
      error = keys.error;
      return;
    }
    const std::uint16_t port = e2e::free_ports(e2e::kServerAddress, 1, false)[0];
    server = e2e::start_server(kSingBox, e2e::vless_server(keys, port), dir.path(), "server");
    if (!e2e::wait_for_listener(*server, e2e::kServerAddress, port)) {
      error = "the test server did not listen: " + server->log_text();
      return;
    }
    e2e::link_cores(dir / "data" / "core", kSingBox);

    app::AppHostOptions options = e2e::host_options(dir / "data", check);
    options.connection.programs.of(coreconfig::Core::SingBox) = runtime::CoreProgram{"sing-box", "sing-box", TOVRA_SING_BOX_SHA256};
    options.connection.observer = &steps;
    auto started = app::AppHost::start(std::move(options), events);
    if (!started) {
      error = started.error().message;
      return;
    }
    host = std::move(*started);
    // The program's start-up locates sing-box before any connect; the host
    // alone does not, so it is done here, outside the timed runs.
    (void)host->handle().runtime.locate_sing_box(host->handle(), host->state());
    auto record = e2e::server_record(e2e::vless_link(keys, port, "b"), "srv-1");
    if (!record) {
      error = "the link was not imported";
      return;
    }
    if (provider) record = provider_record(*record);
    raw_bytes = record->raw.text().size();
    const std::uint16_t mixed = e2e::free_ports(e2e::kClientAddress, 1, false)[0];
    host->state().data.with([&](state::AppStateData& d) {
      d.servers = {*record};
      e2e::use_proxy_mode(d.settings, mixed, check.url());
      if (provider) {
        d.settings.provider_route = true;
        d.settings.routing_profile = "provider";
      }
    });
  }

  // Timed until the reply, not until the host's later work is done.
  shell::CommandReply command(std::string_view name, std::string_view args) {
    return e2e::command(*host, name, args, e2e::Until::reply);
  }
};

void BM_ConnectDisconnectProxyMode(benchmark::State& st) {
  test::GSettingsSandbox& sandbox = test::GSettingsSandbox::instance();
  sandbox.reset_all();
  sandbox.set("mode", "'auto'");
  sandbox.set("autoconfig-url", "'http://pac.example.test/proxy.pac'");
  const auto user_values = sandbox.user_values();
  const bool provider = st.range(0) != 0;
  Loopback loop(provider);
  if (!loop.error.empty()) {
    st.SkipWithError(loop.error.c_str());
    return;
  }
  double connect_total_ms = 0;
  double disconnect_ms = 0;
  double listen_ms = 0;
  json::CompactValue::ParseTally parsed;
  for (auto _ : st) {
    loop.steps.begin();
    const json::CompactValue::ParseTally before = json::CompactValue::parse_tally();
    const auto connect_start = Clock::now();
    const shell::CommandReply connected = loop.command("connect", R"({"serverId":"srv-1"})");
    const double connect_ms = ms_since(connect_start);
    const json::CompactValue::ParseTally after = json::CompactValue::parse_tally();
    parsed.trees += after.trees - before.trees;
    parsed.bytes += after.bytes - before.bytes;
    if (!connected) {
      st.SkipWithError(connected.error().message.c_str());
      return;
    }
    st.SetIterationTime(connect_ms / 1000.0);
    connect_total_ms += connect_ms;
    loop.steps.add_shares(connect_ms);
    const std::string config = test::read_all(loop.host->state().paths.config_dir / "tovra-sing-box.json");

    const auto disconnect_start = Clock::now();
    const shell::CommandReply disconnected = loop.command("disconnect", "{}");
    disconnect_ms += ms_since(disconnect_start);
    if (!disconnected || sandbox.user_values() != user_values) {
      st.SkipWithError("the disconnect did not give the proxy settings back");
      return;
    }

    // sing-box alone on the same configuration: start to open listener.
    const fs::path file = loop.dir / "listen-sing-box.json";
    test::write_all(file, config);
    auto verified = runtime::verify_core_release(loop.host->runtime().locators().sing_box().program(), kSingBox);
    const std::uint16_t port =
        loop.host->state().data.with([](const state::AppStateData& d) { return d.settings.proxy_port; });
    const auto listen_start = Clock::now();
    auto core = runtime::start_sing_box_core(loop.dir / "logs", *verified, file, nullptr);
    if (!core || !runtime::wait_for_mixed_listener(core->child(), port, std::chrono::seconds(5), std::nullopt)) {
      st.SkipWithError("sing-box did not listen on its own");
      return;
    }
    listen_ms += ms_since(listen_start);
    runtime::stop_core_process(std::move(*core));
  }
  const double n = static_cast<double>(st.iterations());
  st.counters["connect_ms"] = connect_total_ms / n;
  st.counters["disconnect_ms"] = disconnect_ms / n;
  st.counters["core_listen_ms"] = listen_ms / n;
  std::fprintf(stdout,
               "connect of a %s server (raw %.2f MiB): %.1f ms, %.1f trees parsed from stored texts, %.2f MiB of "
               "text (%.2f times the raw)\n",
               provider ? "provider's" : "plain", static_cast<double>(loop.raw_bytes) / (1024.0 * 1024.0),
               connect_total_ms / n, static_cast<double>(parsed.trees) / n,
               static_cast<double>(parsed.bytes) / n / (1024.0 * 1024.0),
               static_cast<double>(parsed.bytes) / n / static_cast<double>(loop.raw_bytes));
  loop.steps.print(n);
  print_against_core(provider, connect_total_ms / n, listen_ms / n);
}
// Enough connects that a mean is steady on a busy machine; the provider's
// take a second or more each.
BENCHMARK(BM_ConnectDisconnectProxyMode)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK(BM_ConnectDisconnectProxyMode)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace
}  // namespace tovra

int main(int argc, char** argv) {
  return tovra::bench::run_loopback_benchmarks("connect_bench", tovra::kSingBox, argc, argv);
}
