/*
 * Starts a test server, imports the text a user would get for it, builds the client configuration
 * from the imported record and fetches a page through the running client. Each stage feeds the
 * next: the server's ports go into the import text, the record goes into the client configuration,
 * and the Xray sidecar shares its hop port and credentials with the sing-box client. Children are
 * started through a helper that retries with new ports when an address was taken. The target
 * records the peer address of its requests, which shows whether the traffic left through the test
 * server.
 */
#include "tests/coreconfig/e2e/loopback_run.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>

#include "desktop/coreconfig/chained_config.h"
#include "desktop/coreconfig/loopback_socks_auth.h"
#include "desktop/coreconfig/sing_box_config.h"
#include "desktop/coreconfig/xray_config.h"
#include "desktop/servers/config_import.h"
#include "desktop/servers/share_link.h"
#include "desktop/state/records/engine_choice.h"
#include "desktop/state/records/settings.h"
#include "platform/platform.h"
#include "tests/coreconfig/clash_api_secret.h"
#include "tests/coreconfig/e2e/child_process.h"
#include "tests/coreconfig/e2e/proxy_fetch.h"
#include "tests/coreconfig/e2e/test_servers.h"
#include "tests/support/temp_dir.h"

namespace tovra::test::e2e {

// The first match wins, so the order of the tests is part of the result: a server that satisfies
// two of the predicates gets the earlier engine, and sing-box is what remains when none applies.
Engine engine_of(const state::TovraServer& server) {
  if (state::is_awg_engine_server(server)) return Engine::AmneziaWg;
  if (state::needs_xray_engine(server)) return Engine::XraySidecar;
  if (state::is_official_hysteria2_compatible(server)) return Engine::HysteriaSidecar;
  return Engine::SingBox;
}

void PrintTo(Engine engine, std::ostream* os) {
  // Indexed by the enum's numeric value, so the texts must stay in the order of the Engine
  // enumerators; a new enumerator needs its text at the same position.
  constexpr const char* kNames[] = {"sing-box", "sing-box with an Xray sidecar", "sing-box with a Hysteria 2 sidecar",
                                    "the AmneziaWG helper"};
  *os << kNames[static_cast<int>(engine)];
}

// GoogleTest finds this overload through the argument's namespace and prints the family's name as
// the parameter value, where it would otherwise dump the struct's bytes.
void PrintTo(const Family& family, std::ostream* os) { *os << family.name; }

namespace {

using Process = std::unique_ptr<ChildProcess>;

// `start` picks fresh ports and starts a process; another process may have
// taken a port in between, and then a new try (at most three) gets new ones.
testing::AssertionResult with_port_retries(const std::function<testing::AssertionResult()>& start,
                                           const std::function<std::string()>& log) {
  for (int attempt = 1;; ++attempt) {
    testing::AssertionResult started = start();
    // The log is read after the attempt, so it belongs to the process that attempt launched. A
    // failure with any other cause returns at once, since new ports would not cure it.
    if (started || attempt == 3 || log().find("address already in use") == std::string::npos) return started;
  }
}

// A stage that fails before its first launch has no process yet; the empty text then contains no
// address error, and with_port_retries gives up without another try.
std::string log_of(const Process& process) { return process ? process->log_text() : std::string(); }

// Both cores take `run -c FILE`.
std::vector<std::string> run_args(const std::filesystem::path& config) { return {"run", "-c", config.string()}; }

// Proxy mode on the given ports, every DNS server on the loopback address:
// the requests name IP addresses, so nothing is resolved, and nothing could
// leave the machine if it were.
state::TovraSettings client_settings(std::uint16_t mixed_port, std::uint16_t api_port) {
  state::TovraSettings s = state::default_settings();
  s.connection_mode = "proxy";
  s.proxy_port = mixed_port;
  s.clash_api_port = api_port;
  s.remote_dns = kClientAddress;
  s.local_dns = kClientAddress;
  s.dns_primary = kClientAddress;
  s.dns_secondary = kClientAddress;
  return s;
}

// An empty result stops the run at the caller's assertion. The document branch also records its
// own failure first, because only here is it known whether the import failed or merely lacked the
// selected name.
std::optional<state::TovraServer> import_server(const Family& family, const std::string& text) {
  if (family.selected == nullptr) return servers::parse_share_link(text, 0);
  Result<std::vector<state::TovraServer>> imported = servers::import_config_text(text);
  if (!imported) {
    ADD_FAILURE() << "import failed: " << imported.error().message;
    return std::nullopt;
  }
  for (state::TovraServer& s : *imported) {
    // The record can be moved out because the imported list is local and dies on return. With
    // duplicate names the first one is taken.
    if (s.name == family.selected) return std::move(s);
  }
  ADD_FAILURE() << "the import made no server named " << family.selected << " of " << imported->size();
  return std::nullopt;
}

Result<coreconfig::LoopbackSocksAuth> fresh_hop_auth() {
  std::array<std::uint8_t, coreconfig::kLoopbackSocksAuthBytes> bytes{};
  TOVRA_TRY(platform::random_bytes(bytes));
  return coreconfig::loopback_socks_auth_from_bytes(bytes);
}

}  // namespace

// Each ASSERT returns from this function when it fails, so a later stage can rely on the earlier
// ones. The destructors of the locals still run on such an early return.
void run_family(const Family& family, const std::string& sing_box, const std::string& xray) {
  const KeyMaterial& keys = key_material(sing_box);
  ASSERT_EQ(keys.error, "");
  // Declared before the processes and therefore destroyed after them: their configurations and
  // logs lie in this directory, and the HTTP target too must outlive the processes that connect to
  // it.
  TempDir dir;
  HttpTarget target(kTargetAddress, std::string("tovra end-to-end body for ") + family.name + "\n");
  ASSERT_TRUE(target.listening()) << "the HTTP target could not listen on " << kTargetAddress;

  // Killed in reverse order, the client first, when the run ends.
  Process server, sidecar, client;
  // What the processes said and the configurations they ran, for messages.
  const auto logs = [&] {
    std::string text;
    const std::pair<const char*, const Process*> processes[] = {
        {"test server", &server}, {"xray sidecar", &sidecar}, {"sing-box", &client}};
    // Stages not reached yet have a null process and no configuration file; both are skipped, so
    // this can be called at any point of the run.
    for (const auto& [label, p] : processes) {
      if (*p) text += std::string("\n--- ") + label + " log (" + (*p)->command() + "):\n" + (*p)->log_text();
    }
    for (const char* file : {"tovra-sing-box.json", "tovra-xray.json"}) {
      if (std::filesystem::exists(dir / file)) text += std::string("\n--- ") + file + ":\n" + read_all(dir / file);
    }
    return text;
  };

  ServerPorts ports;
  ASSERT_TRUE(with_port_retries(
      [&]() -> testing::AssertionResult {
        const std::vector<std::uint16_t> picked = free_ports(kServerAddress, 2, family.quic);
        // Written to the outer variable on each attempt, so the import text built later names the
        // ports of the attempt that succeeded.
        ports = {picked[0], picked[1]};
        const ServerSetup setup = family.server(keys, ports);
        const auto file = dir / "server.json";
        write_all(file, json::to_indented(setup.config));
        const std::string& core = setup.core == ServerSetup::Core::Xray ? xray : sing_box;
        if (core.empty()) return testing::AssertionFailure() << "the test server's core is not configured";
        server = std::make_unique<ChildProcess>(core, run_args(file), dir / "server.log");
        // The ports are awaited in turn, and the first that does not come up decides the result of
        // the attempt.
        for (std::uint16_t port : setup.ready_ports) {
          if (testing::AssertionResult up = wait_for_listener(*server, kServerAddress, port); !up) return up;
        }
        return testing::AssertionSuccess();
      },
      [&] { return log_of(server); }));

  // Must follow the server's start, because a retry there may have changed the ports.
  const std::string text = family.import_text(keys, ports, target);
  const std::optional<state::TovraServer> record = import_server(family, text);
  ASSERT_TRUE(record.has_value()) << "nothing imported from:\n" << text;
  // The steps below branch on family.engine, not on the record, so a mismatch would run a setup
  // the program itself would not choose.
  ASSERT_EQ(engine_of(*record), family.engine) << "the server the importer made of:\n" << text;

  std::uint16_t socks_port = 0;
  std::uint16_t hop_port = 0;
  // Made once, outside the retried lambdas: the sidecar's configuration and the client's must
  // carry the same credentials, whichever attempt succeeds.
  Result<coreconfig::LoopbackSocksAuth> hop_auth = fresh_hop_auth();
  ASSERT_TRUE(hop_auth.has_value()) << hop_auth.error().message;
  // The sidecar comes before the client because the chained configuration needs the final
  // hop_port, which is known only once the sidecar listens.
  if (family.engine == Engine::XraySidecar) {
    ASSERT_TRUE(with_port_retries(
        [&]() -> testing::AssertionResult {
          const std::vector<std::uint16_t> picked = free_ports(kClientAddress, 2, true);
          socks_port = picked[0];
          hop_port = picked[1];
          Result<json::Value> config = coreconfig::build_xray_config(*record, state::server_raw_tree(*record), socks_port,
                                                                     *hop_auth, false, hop_port);
          if (!config) return testing::AssertionFailure() << "build_xray_config: " << config.error().message;
          write_all(dir / "tovra-xray.json", json::to_indented(*config));
          sidecar = std::make_unique<ChildProcess>(
              xray, run_args(dir / "tovra-xray.json"), dir / "xray.log");
          return wait_for_listener(*sidecar, kClientAddress, hop_port);
        },
        [&] { return log_of(sidecar); }))
        << logs();
  }

  std::uint16_t mixed_port = 0;
  ASSERT_TRUE(with_port_retries(
      [&]() -> testing::AssertionResult {
        // The first port becomes the mixed proxy port, the second the Clash API port. Only the
        // mixed port is awaited below, as the requests use no other.
        const std::vector<std::uint16_t> picked = free_ports(kClientAddress, 2, false);
        mixed_port = picked[0];
        const state::TovraSettings settings = client_settings(mixed_port, picked[1]);
        // With a sidecar, sing-box gets the local hop as its way out, described by protocol, port,
        // credentials and the bare file name of the Xray binary: "/opt/bin/xray" is passed as
        // "xray". The other engines get the direct configuration.
        Result<json::Value> config =
            family.engine == Engine::XraySidecar
                ? coreconfig::build_chained_sing_box_config(
                      *record, state::server_raw_tree(*record), settings, dir.path(),
                      {coreconfig::HopProtocol::vless, hop_port, *hop_auth, std::filesystem::path(xray).filename().string()},
                      std::nullopt, test::kClashApiSecret)
                : coreconfig::build_sing_box_config(*record, state::server_raw_tree(*record), settings, dir.path(), record->address, std::nullopt,
                                                      test::kClashApiSecret);
        if (!config) return testing::AssertionFailure() << "the builder refused: " << config.error().message;
        write_all(dir / "tovra-sing-box.json", json::to_indented(*config));
        client = std::make_unique<ChildProcess>(
            sing_box, run_args(dir / "tovra-sing-box.json"), dir / "sing-box.log");
        return wait_for_listener(*client, kClientAddress, mixed_port);
      },
      [&] { return log_of(client); }))
      << logs();

  // The mixed port speaks both proxy protocols applications use.
  for (const std::string scheme : {"socks5", "http"}) {
    SCOPED_TRACE(scheme);
    // The scheme is part of the path because the target's request list covers both rounds: for a
    // family named "vless", "/vless/socks5" and "/vless/http" are counted apart.
    const std::string path = std::string("/") + family.name + "/" + scheme;
    const FetchOutcome got = fetch_with_retries(scheme + "://" + kClientAddress + ":" + std::to_string(mixed_port),
                                                target.url(path));
    // Stops here because status and body mean nothing without a finished transfer.
    ASSERT_TRUE(got.transferred) << got.error << logs();
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, target.body());
    // The request reached the target, and only through the test server (a
    // retried request may have arrived before its connection was cut).
    int seen = 0;
    // Requests of the other round are passed over. At least one match is required, not exactly
    // one, since a retry can add a second.
    for (const SeenRequest& r : target.requests()) {
      if (r.path != path) continue;
      ++seen;
      EXPECT_EQ(r.peer, kExitAddress) << "a request that did not leave through the test server" << logs();
    }
    EXPECT_GE(seen, 1) << logs();
  }
}

}  // namespace tovra::test::e2e
