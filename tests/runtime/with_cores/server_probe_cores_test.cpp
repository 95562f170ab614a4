// HTTP pings through throw-away cores, for real: test servers of several
// protocol families on loopback (served by sing-box, Xray or the official
// Hysteria 2 core), the pinned
// cores located and verified as a connect does, and the ping target a local
// HTTPS server with a test root. A live server answers with a latency; a
// refused port and a listener that accepts and never answers fail; nothing
// of a probe is left in the config folder, and a connect's clean-up during a
// probe does not end the probe's core. Runs in a namespace with only
// loopback.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "desktop/runtime/cores/core_process.h"
#include "desktop/runtime/cores/stale_cores.h"
#include "desktop/runtime/probes/server_probe.h"
#include "desktop/servers/share_link.h"
#include "platform/loopback_tcp.h"
#include "platform/posix/unique_fd.h"
#include "tests/coreconfig/e2e/child_process.h"
#include "tests/coreconfig/e2e/key_material.h"
#include "tests/coreconfig/e2e/test_servers.h"
#include "tests/runtime/loopback_namespace.h"
#include "tests/support/https_server.h"
#include "tests/support/temp_dir.h"

namespace tovra::runtime {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace e2e = test::e2e;
using json::Array;
using json::Object;

const std::string kSingBox = TOVRA_SING_BOX_PATH;
const std::string kXray = TOVRA_XRAY_PATH;
const std::string kHysteria = TOVRA_HYSTERIA_PATH;
constexpr const char* kHysteriaPassword = "probe-password";

std::string at(std::uint16_t port) { return std::string(e2e::kServerAddress) + ":" + std::to_string(port); }

// The core that serves a family's test server; a family served by Xray or
// Hysteria is one that only that core carries as a sidecar.
enum class Served { sing_box, xray, hysteria };

struct Family {
  const char* name;
  Served served;
  json::Value (*config)(const e2e::KeyMaterial&, std::uint16_t);
  std::string (*link)(const e2e::KeyMaterial&, std::uint16_t);
};

const Family kFamilies[] = {
    {"vless", Served::sing_box,
     [](const e2e::KeyMaterial& k, std::uint16_t port) {
       return e2e::sing_box_server(
           Array{e2e::sing_box_inbound("vless", port, {{"users", Array{Object{{"uuid", k.uuid}}}}})});
     },
     [](const e2e::KeyMaterial& k, std::uint16_t port) {
       return "vless://" + k.uuid + "@" + at(port) + "?security=none&type=tcp#v";
     }},
    {"shadowsocks", Served::sing_box,
     [](const e2e::KeyMaterial& k, std::uint16_t port) {
       return e2e::sing_box_server(Array{e2e::shadowsocks_inbound(k, port)});
     },
     [](const e2e::KeyMaterial& k, std::uint16_t port) { return e2e::shadowsocks_link(k, e2e::kServerAddress, port); }},
    // XHTTP only Xray carries: the probe runs Xray by itself.
    {"xhttp", Served::xray,
     [](const e2e::KeyMaterial& k, std::uint16_t port) {
       Object stream{{"network", "xhttp"},
                     {"security", "tls"},
                     {"tlsSettings", e2e::xray_server_tls(k)},
                     {"xhttpSettings", Object{{"path", "/xhttp"}}}};
       return e2e::xray_server(Object{{"port", static_cast<unsigned>(port)},
                                      {"protocol", "vless"},
                                      {"settings", Object{{"clients", Array{Object{{"id", k.uuid}}}}, {"decryption", "none"}}},
                                      {"streamSettings", std::move(stream)}});
     },
     [](const e2e::KeyMaterial& k, std::uint16_t port) {
       return "vless://" + k.uuid + "@" + at(port) + "?type=xhttp&security=tls&sni=" + e2e::kTlsServerName +
              "&path=%2Fxhttp&mode=auto&pcs=" + k.certificate_sha256 + "#x";
     }},
    // A hysteria2:// link goes to the official core: the probe runs it with
    // sing-box in front.
    {"hysteria2", Served::hysteria,
     [](const e2e::KeyMaterial& k, std::uint16_t port) { return e2e::hysteria_server(k, port, kHysteriaPassword); },
     [](const e2e::KeyMaterial& k, std::uint16_t port) { return e2e::hysteria_link(k, port, kHysteriaPassword, "h"); }},
};

// A listener on the server address that accepts (the kernel does) and never answers.
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, e2e::kServerAddress, &a.sin_addr);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_.get(), 16), 0);
    EXPECT_EQ(::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  std::uint16_t port() const { return port_; }

 private:
  platform::UniqueFd fd_;
  std::uint16_t port_ = 0;
};

class ServerProbeCoresTest : public ::testing::TestWithParam<const Family*> {
 protected:
  void SetUp() override {
    if (!test::in_loopback_namespace()) GTEST_SKIP() << "no network namespace with only loopback could be made";
    if (kSingBox.empty()) GTEST_SKIP() << "sing-box is not installed";
    if (GetParam()->served == Served::xray && kXray.empty()) GTEST_SKIP() << "Xray is not installed";
    if (GetParam()->served == Served::hysteria && kHysteria.empty()) GTEST_SKIP() << "Hysteria is not installed";
    keys = &e2e::key_material(kSingBox);
    ASSERT_EQ(keys->error, "");
    const fs::path core_dir = dir / "core";
    fs::create_directories(core_dir);
    fs::create_symlink(kSingBox, core_dir / "sing-box");
    if (!kXray.empty()) fs::create_symlink(kXray, core_dir / "xray");
    if (!kHysteria.empty()) fs::create_symlink(kHysteria, core_dir / "hysteria");
    cores.locators = &locators;
    cores.roots.core_dir = core_dir;
    cores.config_dir = dir / "config";
    fs::create_directories(cores.config_dir);
    cores.endpoints.public_targets = {check_url()};
    cores.endpoints.extra_ca_pem = certs.ca_pem;
    settings.ping_method = "http_get";
    settings.ping_test_url = check_url();
  }

  std::string check_url() const { return "https://127.0.0.1:" + std::to_string(check.port()) + "/generate_204"; }

  state::TovraServer record(std::uint16_t port) {
    auto parsed = servers::parse_share_link(GetParam()->link(*keys, port), 0);
    EXPECT_TRUE(parsed);
    state::TovraServer server = parsed.value_or(state::TovraServer{});
    server.id = "probed";
    return server;
  }
  state::TovraServer serve() {
    const Served served = GetParam()->served;
    const std::uint16_t port = e2e::free_ports(e2e::kServerAddress, 1, served == Served::hysteria)[0];
    const fs::path file = dir / "server.json";
    test::write_all(file, json::to_indented(GetParam()->config(*keys, port)));
    if (served == Served::hysteria) {
      // QUIC: the core says when it serves.
      server_process = std::make_unique<e2e::ChildProcess>(
          kHysteria, std::vector<std::string>{"server", "--disable-update-check", "-c", file.string()},
          dir / "server.log");
      EXPECT_TRUE(e2e::wait_for_output(*server_process, e2e::kHysteriaServerUp));
    } else {
      server_process = std::make_unique<e2e::ChildProcess>(served == Served::xray ? kXray : kSingBox,
                                                           std::vector<std::string>{"run", "-c", file.string()},
                                                           dir / "server.log");
      EXPECT_TRUE(e2e::wait_for_listener(*server_process, e2e::kServerAddress, port));
    }
    return record(port);
  }
  void expect_nothing_left() {
    for (const auto& entry : fs::directory_iterator(cores.config_dir)) {
      ADD_FAILURE() << "left in the config folder: " << entry.path();
    }
  }

  test::TempDir dir;
  const e2e::KeyMaterial* keys = nullptr;
  CoreLocators locators{CorePrograms{CoreProgram{"sing-box", "sing-box", TOVRA_SING_BOX_SHA256},
                                     CoreProgram{"xray", "Xray", TOVRA_XRAY_SHA256},
                                     CoreProgram{"hysteria", "Hysteria", TOVRA_HYSTERIA_SHA256}}};
  ProbeCores cores;
  state::TovraSettings settings = state::default_settings();
  test::TestCertificates certs = test::make_test_certificates({"localhost", "127.0.0.1"});
  std::atomic<int> answered{0};
  std::function<void()> on_request;
  test::HttpsServer check{certs, [this](const test::SeenRequest&) {
                            if (on_request) on_request();
                            ++answered;
                            test::ScriptedResponse answer;
                            answer.status = 204;
                            return answer;
                          }};
  std::unique_ptr<e2e::ChildProcess> server_process;
};

TEST_P(ServerProbeCoresTest, ALiveServerAnswersThroughAThrowAwayCore) {
  const state::TovraServer server = serve();
  const Result<std::uint64_t> got = probe_server(server, settings, 5000ms, cores);
  ASSERT_TRUE(got) << got.error().message << "\n" << test::read_all(dir / "server.log");
  EXPECT_GE(*got, 1u);
  EXPECT_EQ(answered.load(), 1);
  expect_nothing_left();

  // With a method that names no HTTP ping, a server only a sidecar (Xray,
  // Hysteria) carries still goes through it; the others get the TCP probe,
  // which asks no target.
  settings.ping_method = "";
  const Result<std::uint64_t> other = probe_server(server, settings, 5000ms, cores);
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_EQ(answered.load(), GetParam()->served != Served::sing_box ? 2 : 1);
}

TEST_P(ServerProbeCoresTest, ARefusedPortOrASilentServerFails) {
  const SilentListener silent;
  struct Case {
    const char* name;
    std::uint16_t port;
  };
  for (const Case& c : {Case{"refused", e2e::free_ports(e2e::kServerAddress, 1, false)[0]}, Case{"silent", silent.port()}}) {
    SCOPED_TRACE(c.name);
    const Result<std::uint64_t> got = probe_server(record(c.port), settings, 1500ms, cores);
    ASSERT_FALSE(got);
    const std::string& text = got.error().message;
    EXPECT_FALSE(text.empty());
    if (GetParam()->served == Served::xray) {
      EXPECT_NE(text.find("; Xray runtime category: "), std::string::npos) << text;
    }
    expect_nothing_left();
  }
  EXPECT_EQ(answered.load(), 0);
}

// A connect's clean-up ends the cores it registered, never a probe's.
TEST_P(ServerProbeCoresTest, AConnectsCleanUpDuringAProbeLeavesTheProbesCore) {
  const state::TovraServer server = serve();
  CoreRegistry registry;
  // A registered connection core, started from the same program.
  const fs::path config = dir / "idle.json";
  test::write_all(config, R"({"log":{"level":"error"},"outbounds":[{"type":"direct","tag":"d"}]})");
  auto program = locate_verified(locators.sing_box(), cores.roots);
  ASSERT_TRUE(program) << program.error().message;
  auto connection = start_sing_box_core(dir / "logs", *program, config, &registry);
  ASSERT_TRUE(connection) << connection.error().message;
  ASSERT_EQ(registry.entries().size(), 1u);
  // While the probe's request is on its way through the probe's core.
  on_request = [&registry] { kill_stale_cores(registry, {}); };
  const Result<std::uint64_t> got = probe_server(server, settings, 5000ms, cores);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(registry.entries().empty()) << "the connection's own core was ended";
  const auto status = connection->child().try_wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->has_value()) << "it really ended";
  expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(Families, ServerProbeCoresTest,
                         testing::Values(&kFamilies[0], &kFamilies[1], &kFamilies[2], &kFamilies[3]),
                         [](const testing::TestParamInfo<const Family*>& p) { return std::string(p.param->name); });

}  // namespace
}  // namespace tovra::runtime
