// One subscription fetch of 100,000 servers, as every identity gets them
// from a local HTTPS server (the test CA, a host name pinned to loopback):
// the eight answers, their imports and the choice. Reports the time of one
// fetch and prints how far it raised the process's peak resident memory;
// the aim is that the servers are held once, not once per answer.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "desktop/subscriptions/subscription_fetch.h"
#include "tests/support/https_server.h"

namespace {

using namespace tovra;

constexpr std::size_t kServers = 100000;

// Short links, so that the list fits the answer's 8 MiB limit.
const std::string& body() {
  static const std::string text = [] {
    std::string out;
    for (std::size_t i = 0; i < kServers; ++i) {
      out += "trojan://pw" + std::to_string(i) + "@h" + std::to_string(i) + ".example.net:443#N" + std::to_string(i) +
             "\n";
    }
    return out;
  }();
  return text;
}

// The peak resident size (VmHWM) in KiB; `reset` first lowers it to the
// present size.
long peak_kib(bool reset) {
  if (reset) std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

double g_peak_mib = 0;

void BM_FetchSubscription(benchmark::State& st) {
  const test::TestCertificates certs = test::make_test_certificates({"sub.test"});
  test::HttpsServer server(certs, [](const test::SeenRequest&) {
    test::ScriptedResponse out;
    out.body = body();
    return out;
  });
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "tovra-bench-fetch";
  std::filesystem::remove_all(dir);
  const state::AppPaths paths = state::AppPaths::under(dir);
  std::filesystem::create_directories(paths.logs_dir);
  subscriptions::DownloadEnvironment env;
  env.resolve = [](std::string_view, std::uint16_t) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"127.0.0.1"};
  };
  env.address_allowed = [](const subscriptions::IpAddress& a) { return a == subscriptions::ipv4_address(127, 0, 0, 1); };
  env.extra_ca_pem = certs.ca_pem;
  const std::string url = "https://sub.test:" + std::to_string(server.port()) + "/sub";
  (void)body();

  double peak_mib = 0;
  for (auto _ : st) {
    const long before = peak_kib(true);
    auto fetched = subscriptions::fetch_subscription_remote(url, paths, false, env);
    if (!fetched || fetched->servers.size() != kServers) {
      st.SkipWithError(fetched ? "the fetch did not give every server" : fetched.error().message.c_str());
      break;
    }
    peak_mib = static_cast<double>(peak_kib(false) - before) / 1024.0;
  }
  st.counters["peak_rise_MiB"] = peak_mib;
  g_peak_mib = peak_mib;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FetchSubscription)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("peak memory rise of one fetch of %zu servers: %.0f MiB\n", kServers, g_peak_mib);
  return 0;
}
