// Connect and disconnect end to end, through the program's own command
// dispatcher on the application host, with the real pinned cores: a test
// server on loopback, the connect command, a request through the local
// proxy that reaches an HTTP target through that server, the desktop's proxy
// settings (a GSettings keyfile store) pointed at the port, and the
// disconnect that gives back exactly what the user had. Then the ways a
// start is refused or fails, and a core that dies. Runs in a network
// namespace with only loopback; the program's public check targets are
// replaced by a local HTTPS server with a test root.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json/reader.h"
#include "common/json/value.h"
#include "desktop/app/app_host.h"
#include "desktop/runtime/cores/core_readiness.h"
#include "desktop/servers/share_link.h"
#include "desktop/state/store/connection_history.h"
#include "desktop/state/store/snapshot.h"
#include "platform/facility_names.h"
#include "platform/posix/unique_fd.h"
#include "tests/coreconfig/e2e/child_process.h"
#include "tests/coreconfig/e2e/http_target.h"
#include "tests/coreconfig/e2e/key_material.h"
#include "tests/coreconfig/e2e/proxy_fetch.h"
#include "tests/coreconfig/e2e/test_servers.h"
#include "tests/runtime/loopback_namespace.h"
#include "tests/support/delaying_relay.h"
#include "tests/support/fake_runtime.h"
#include "tests/support/fakecore/fakecore_path.h"
#include "tests/support/gsettings_sandbox.h"
#include "tests/support/https_server.h"
#include "tests/support/loopback_host.h"
#include "tests/support/temp_dir.h"

namespace tovra::runtime {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace e2e = test::e2e;
using json::Array;
using json::Object;
using Keys = std::map<std::string, std::string>;

const std::string kSingBox = TOVRA_SING_BOX_PATH;
const std::string kXray = TOVRA_XRAY_PATH;
const std::string kHysteria = TOVRA_HYSTERIA_PATH;

// A server kind on loopback and the link a provider would hand out for it.
struct ServerKind {
  const char* name;
  bool xray_served;  // the test server runs on Xray
  json::Value (*config)(const e2e::KeyMaterial&, std::uint16_t port);
  std::string (*link)(const e2e::KeyMaterial&, std::uint16_t port);
  const char* history_message;
};

std::string at(std::uint16_t port) { return std::string(e2e::kServerAddress) + ":" + std::to_string(port); }

std::string vless_link(const e2e::KeyMaterial& k, std::uint16_t port) {
  return e2e::vless_link(k, port, "plain-vless");
}

// XHTTP is carried by the Xray sidecar; the link pins the test certificate.
json::Value xhttp_server(const e2e::KeyMaterial& k, std::uint16_t port) {
  Object settings{{"clients", Array{Object{{"id", k.uuid}}}}, {"decryption", "none"}};
  Object stream{{"network", "xhttp"},
                {"security", "tls"},
                {"tlsSettings", e2e::xray_server_tls(k)},
                {"xhttpSettings", Object{{"path", "/xhttp"}}}};
  return e2e::xray_server(Object{{"port", static_cast<unsigned>(port)},
                                 {"protocol", "vless"},
                                 {"settings", std::move(settings)},
                                 {"streamSettings", std::move(stream)}});
}
std::string xhttp_link(const e2e::KeyMaterial& k, std::uint16_t port) {
  return "vless://" + k.uuid + "@" + at(port) + "?type=xhttp&security=tls&sni=" + e2e::kTlsServerName +
         "&path=%2Fxhttp&mode=auto&pcs=" + k.certificate_sha256 + "#xhttp-vless";
}

const ServerKind kSingBoxServer{"sing_box", false, e2e::vless_server, vless_link, "sing-box started"};
const ServerKind kXraySidecar{"xray_sidecar", true, xhttp_server, xhttp_link, "sing-box + Xray started"};

// The user's own proxy settings before any connect.
void set_user_proxy(test::GSettingsSandbox& sandbox) {
  sandbox.reset_all();
  sandbox.set("mode", "'auto'");
  sandbox.set("autoconfig-url", "'http://pac.example.test/proxy.pac'");
  sandbox.set("ignore-hosts", "['intranet.example.test']");
  sandbox.set("http.host", "'corporate.example.test'");
  sandbox.set("http.port", "3128");
}

class ConnectE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::in_loopback_namespace()) GTEST_SKIP() << "no network namespace with only loopback could be made";
    if (kSingBox.empty()) GTEST_SKIP() << "sing-box is not installed";
    keys = &e2e::key_material(kSingBox);
    ASSERT_EQ(keys->error, "");
    ASSERT_TRUE(target.listening());
    set_user_proxy(sandbox);
    user_values = sandbox.user_values();

    // The cores are found by name in the data folder's `core`.
    e2e::link_cores(dir / "data" / "core", kSingBox, kXray);
    if (!kHysteria.empty()) fs::create_symlink(kHysteria, dir / "data" / "core" / "hysteria");

    app::AppHostOptions options = e2e::host_options(dir / "data", check);
    options.connection.programs = {CoreProgram{"sing-box", "sing-box", TOVRA_SING_BOX_SHA256},
                                   CoreProgram{"xray", "Xray", TOVRA_XRAY_SHA256},
                                   CoreProgram{"hysteria", "Hysteria", TOVRA_HYSTERIA_SHA256}};
    auto started = app::AppHost::start(std::move(options), events);
    ASSERT_TRUE(started) << started.error().message;
    host = std::move(*started);
  }
  void TearDown() override {
    if (host) {
      (void)command("disconnect");
      host.reset();
    }
  }

  // A test server of `kind` on a fresh port; its server record, under `id`.
  state::TovraServer serve(const ServerKind& kind, const std::string& id) {
    const std::uint16_t port = e2e::free_ports(e2e::kServerAddress, 1, false)[0];
    servers.push_back(
        e2e::start_server(kind.xray_served ? kXray : kSingBox, kind.config(*keys, port), dir.path(), id + "-server"));
    EXPECT_TRUE(e2e::wait_for_listener(*servers.back(), e2e::kServerAddress, port));
    return record(kind.link(*keys, port), id);
  }
  // A server record whose address has nothing listening.
  state::TovraServer dead_server(const std::string& id) {
    return record(vless_link(*keys, e2e::free_ports(e2e::kServerAddress, 1, false)[0]), id);
  }
  state::TovraServer record(const std::string& link, const std::string& id) {
    const auto server = e2e::server_record(link, id);
    EXPECT_TRUE(server) << link;
    return server.value_or(state::TovraServer{});
  }

  // The servers of the list and the settings every start here runs with:
  // proxy mode on a free port, DNS on loopback, the local check target.
  void install(std::vector<state::TovraServer> list) {
    const std::vector<std::uint16_t> free = e2e::free_ports(e2e::kClientAddress, 1, false);
    host->state().data.with([&](state::AppStateData& d) {
      d.servers = std::move(list);
      e2e::use_proxy_mode(d.settings, free[0], check.url());
    });
  }
  std::uint16_t proxy_port() {
    return host->state().data.with([](const state::AppStateData& d) { return d.settings.proxy_port; });
  }
  state::AppStateData data() {
    return host->state().data.with([](const state::AppStateData& d) { return d; });
  }

  shell::CommandReply command(std::string_view name, std::string_view args = "{}") {
    return e2e::command(*host, name, args);
  }
  shell::CommandReply connect(const std::string& id) { return command("connect", R"({"serverId":")" + id + R"("})"); }

  // A request through the local proxy that reached the target through a
  // test server (whose exit sends from its own address).
  testing::AssertionResult carries_traffic(const std::string& path) {
    const e2e::FetchOutcome got =
        e2e::fetch_with_retries("socks5://127.0.0.1:" + std::to_string(proxy_port()), target.url(path));
    if (!got.transferred) return testing::AssertionFailure() << got.error << logs();
    if (got.status != 200 || got.body != target.body()) return testing::AssertionFailure() << "answer " << got.status;
    for (const e2e::SeenRequest& r : target.requests()) {
      if (r.path == path && r.peer == e2e::kExitAddress) return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "the request did not come through a test server";
  }
  // The desktop points at the local port (and at nothing else).
  void expect_proxy_at(std::uint16_t port) {
    EXPECT_EQ(sandbox.value("mode"), "'manual'");
    for (const char* protocol : {"http", "https", "socks"}) {
      EXPECT_EQ(sandbox.value(std::string(protocol) + ".host"), "'127.0.0.1'") << protocol;
      EXPECT_EQ(sandbox.value(std::string(protocol) + ".port"), std::to_string(port)) << protocol;
    }
  }
  std::string logs() {
    return e2e::log_texts(dir / "data" / "logs", {"tovra.log", "core-err.log", "xray-out.log", "xray-err.log",
                                                  "hysteria-out.log", "hysteria-err.log"});
  }

  test::GSettingsSandbox& sandbox = test::GSettingsSandbox::instance();
  Keys user_values;
  test::TempDir dir;
  const e2e::KeyMaterial* keys = nullptr;
  e2e::HttpTarget target{e2e::kTargetAddress, "tovra connect end-to-end body\n"};
  e2e::CheckTarget check;
  std::vector<std::unique_ptr<e2e::ChildProcess>> servers;
  test::RecordingSnapshotSink events;
  std::unique_ptr<app::AppHost> host;
};

class ConnectE2eKinds : public ConnectE2eTest, public testing::WithParamInterface<const ServerKind*> {};

TEST_P(ConnectE2eKinds, ConnectCarriesTrafficUnderTheLeaseAndDisconnectGivesEverythingBack) {
  const ServerKind& kind = *GetParam();
  if (kind.xray_served && kXray.empty()) GTEST_SKIP() << "Xray is not installed";
  install({serve(kind, "srv-1")});
  const std::uint16_t port = proxy_port();

  const shell::CommandReply connected = connect("srv-1");
  ASSERT_TRUE(connected) << connected.error().message << logs();
  const auto snapshot = json::parse(*connected);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(*snapshot->get_string("active_server_id"), "srv-1");
  EXPECT_TRUE(carries_traffic(std::string("/") + kind.name));
  expect_proxy_at(port);
  EXPECT_TRUE(fs::exists(host->state().paths.proxy_lease_file));
  const state::AppStateData running = data();
  EXPECT_EQ(running.sidecar_name.has_value(), kind.xray_served);
  EXPECT_EQ(running.sidecar_process.has_value(), kind.xray_served);

  const shell::CommandReply disconnected = command("disconnect");
  ASSERT_TRUE(disconnected) << disconnected.error().message;
  EXPECT_EQ(sandbox.user_values(), user_values) << "the user's own values come back exactly";
  EXPECT_FALSE(fs::exists(host->state().paths.proxy_lease_file));
  EXPECT_TRUE(check_local_port_free(port)) << "the core is gone";
  EXPECT_TRUE(host->runtime().registry().entries().empty());
  EXPECT_FALSE(fs::exists(host->state().paths.config_dir / "tovra-sing-box.json"));

  const auto history = state::load_connection_history(host->state().paths.history_file);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ((*history)[0].event, "connected");
  EXPECT_EQ((*history)[0].message, kind.history_message);
  EXPECT_EQ((*history)[0].upload_bytes, 0u);
  EXPECT_EQ((*history)[1].event, "disconnected");
  EXPECT_EQ((*history)[1].server_id, "srv-1");
}

INSTANTIATE_TEST_SUITE_P(Servers, ConnectE2eKinds, testing::Values(&kSingBoxServer, &kXraySidecar),
                         [](const testing::TestParamInfo<const ServerKind*>& p) { return std::string(p.param->name); });

// A plain hysteria2:// link goes to the official Hysteria 2 core as the
// sidecar, here against the same core as the server (the test certificate
// pinned by the link): the connect carries traffic through the local port,
// and the disconnect ends both cores and gives the proxy settings back.
TEST_F(ConnectE2eTest, AHysteria2LinkConnectsThroughTheHysteriaCore) {
  if (kHysteria.empty()) GTEST_SKIP() << "Hysteria is not installed";
  const std::uint16_t port = e2e::free_ports(e2e::kServerAddress, 1, true)[0];
  const fs::path file = dir / "hysteria-server.json";
  test::write_all(file, json::to_indented(e2e::hysteria_server(*keys, port, "e2e-password")));
  servers.push_back(std::make_unique<e2e::ChildProcess>(
      kHysteria, std::vector<std::string>{"server", "--disable-update-check", "-c", file.string()},
      dir / "hysteria-server.log"));
  ASSERT_TRUE(e2e::wait_for_output(*servers.back(), e2e::kHysteriaServerUp));
  install({record(e2e::hysteria_link(*keys, port, "e2e-password", "hy2"), "srv-hy")});
  const std::uint16_t local = proxy_port();

  const shell::CommandReply connected = connect("srv-hy");
  ASSERT_TRUE(connected) << connected.error().message << logs();
  EXPECT_TRUE(carries_traffic("/hysteria2"));
  expect_proxy_at(local);
  EXPECT_TRUE(data().sidecar_process.has_value());

  const shell::CommandReply disconnected = command("disconnect");
  ASSERT_TRUE(disconnected) << disconnected.error().message;
  EXPECT_EQ(sandbox.user_values(), user_values);
  EXPECT_TRUE(check_local_port_free(local));
  EXPECT_TRUE(host->runtime().registry().entries().empty());
  const auto history = state::load_connection_history(host->state().paths.history_file);
  ASSERT_TRUE(history && !history->empty());
  EXPECT_EQ(history->front().message, "sing-box + Hysteria started");
}

// A listener on 127.0.0.1:port held by "another application".
platform::UniqueFd hold_port(std::uint16_t port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd.get(), 4), 0);
  return fd;
}

TEST_F(ConnectE2eTest, ARefusedStartKeepsTheRunningConnectionAndTheProxy) {
  install({serve(kSingBoxServer, "srv-1")});
  ASSERT_TRUE(connect("srv-1")) << logs();
  const std::uint16_t port = proxy_port();
  const auto running = data().core_process;
  const Keys leased = sandbox.user_values();

  {
    SCOPED_TRACE("the local port is taken by someone else");
    const std::uint16_t taken = e2e::free_ports(e2e::kClientAddress, 1, false)[0];
    const platform::UniqueFd holder = hold_port(taken);
    host->state().data.with([&](state::AppStateData& d) { d.settings.proxy_port = taken; });
    const shell::CommandReply refused = connect("srv-1");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("local proxy port " + std::to_string(taken) +
                                                     " is already used by another application"))
        << refused.error().message;
    EXPECT_TRUE(refused.error().message.ends_with("; rollback succeeded and the previous connection was restored"))
        << refused.error().message;
    // The test changed the live settings itself, so the checkpoint holds them.
    host->state().data.with([&](state::AppStateData& d) { d.settings.proxy_port = port; });
  }
  {
    SCOPED_TRACE("the core program fails its integrity check");
    const fs::path program = dir / "data" / "core" / "sing-box";
    fs::remove(program);
    fs::copy_file(test::fakecore_path(), program);
    // Another connection setting, so that this is a new start and not a
    // connect for the connection already running.
    host->state().data.with([](state::AppStateData& d) { d.settings.sniffing = !d.settings.sniffing; });
    const shell::CommandReply refused = connect("srv-1");
    host->state().data.with([](state::AppStateData& d) { d.settings.sniffing = !d.settings.sniffing; });
    fs::remove(program);
    fs::create_symlink(kSingBox, program);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("sing-box core failed the release integrity check"))
        << refused.error().message;
  }

  // The very same core still runs and carries traffic on the old port, and
  // the desktop still points there.
  const state::AppStateData after = data();
  EXPECT_EQ(after.core_process, running);
  EXPECT_EQ(after.active_server_id, "srv-1");
  EXPECT_FALSE(after.connecting);
  EXPECT_TRUE(carries_traffic("/after-refusals"));
  EXPECT_EQ(sandbox.user_values(), leased);

  ASSERT_TRUE(command("disconnect"));
  EXPECT_EQ(sandbox.user_values(), user_values);
}

// With no connection running, sing-box judges its configuration in the run
// that serves: one it refuses fails the connect with its reason as its
// check words it, and the rollback leaves nothing behind (no core, the
// desktop's proxy as the user had it). A good server connects after it.
TEST_F(ConnectE2eTest, AConfigurationSingBoxRefusesFailsTheConnectWithItsReason) {
  state::TovraServer refused = serve(kSingBoxServer, "srv-bad");
  json::Value raw = refused.raw.parse();
  raw.as_object().set("flow", json::Value("bogus-flow"));
  refused.raw = raw;
  install({refused, serve(kSingBoxServer, "srv-1")});

  const shell::CommandReply failed = connect("srv-bad");
  ASSERT_FALSE(failed);
  const std::string& message = failed.error().message;
  EXPECT_TRUE(message.starts_with("sing-box check failed: FATAL[0000] initialize outbound[")) << message;
  EXPECT_TRUE(message.ends_with("]: unsupported flow: bogus-flow; rollback succeeded")) << message;
  const state::AppStateData after = data();
  EXPECT_FALSE(after.core_process);
  EXPECT_FALSE(after.connecting);
  EXPECT_EQ(after.last_error, message.substr(0, message.size() - std::string("; rollback succeeded").size()));
  EXPECT_TRUE(host->runtime().registry().entries().empty()) << "the refusing core is gone";
  EXPECT_EQ(sandbox.user_values(), user_values);

  ASSERT_TRUE(connect("srv-1")) << logs();
  EXPECT_TRUE(carries_traffic("/after-refused-configuration"));
  ASSERT_TRUE(command("disconnect"));
  EXPECT_EQ(sandbox.user_values(), user_values);
}

// A switch to a server that sing-box carries alone is checked through a
// throw-away core of its own while the old connection still runs: a dead
// candidate leaves the running core, its process and the desktop proxy as
// they were.
TEST_F(ConnectE2eTest, AFailedSwitchToASingBoxServerLeavesTheOldConnectionUntouched) {
  install({serve(kSingBoxServer, "srv-1"), dead_server("srv-2"), serve(kSingBoxServer, "srv-3")});
  ASSERT_TRUE(connect("srv-1")) << logs();
  const auto first = data().core_process;
  ASSERT_TRUE(first);
  const Keys leased = sandbox.user_values();

  const shell::CommandReply switched = connect("srv-2");
  ASSERT_FALSE(switched);
  // The interface's code (the switch failed, the old connection runs) and
  // why the new server failed.
  EXPECT_TRUE(switched.error().message.starts_with(
      "server_switch_previous_active: candidate server failed HTTP GET before switch: "))
      << switched.error().message << logs();
  const std::string log = test::read_all(dir / "data" / "logs" / "tovra.log");
  EXPECT_NE(log.find("connect failed: candidate server failed HTTP GET before switch: "), std::string::npos) << log;
  const state::AppStateData after = data();
  EXPECT_EQ(after.active_server_id, "srv-1");
  EXPECT_EQ(after.core_process, first) << "the old connection never stopped";
  EXPECT_EQ(::kill(static_cast<pid_t>(first->pid), 0), 0) << "its process still runs";
  EXPECT_EQ(sandbox.user_values(), leased);
  expect_proxy_at(proxy_port());
  EXPECT_TRUE(carries_traffic("/after-refused-switch"));
  EXPECT_EQ(host->runtime().registry().entries().size(), 1u) << "only the old connection's core is registered";
  for (const auto& entry : fs::directory_iterator(host->state().paths.config_dir)) {
    EXPECT_EQ(entry.path().filename().string().find("-ping-"), std::string::npos) << entry.path();
  }

  // A live candidate passes the same check and the switch goes ahead.
  const shell::CommandReply switched_live = connect("srv-3");
  ASSERT_TRUE(switched_live) << switched_live.error().message << logs();
  EXPECT_EQ(data().active_server_id, "srv-3");
  EXPECT_NE(data().core_process, first);
  EXPECT_TRUE(carries_traffic("/after-switch"));

  ASSERT_TRUE(command("disconnect"));
  EXPECT_EQ(sandbox.user_values(), user_values);
}

// A switch to a server behind the Xray sidecar is checked through that
// sidecar while the old connection still runs.
TEST_F(ConnectE2eTest, ASwitchToASidecarServerIsCheckedBeforeTheOldConnectionStops) {
  if (kXray.empty()) GTEST_SKIP() << "Xray is not installed";
  const state::TovraServer dead = record(xhttp_link(*keys, e2e::free_ports(e2e::kServerAddress, 1, false)[0]), "srv-3");
  install({serve(kSingBoxServer, "srv-1"), serve(kXraySidecar, "srv-2"), dead});
  ASSERT_TRUE(connect("srv-1")) << logs();
  const auto first = data().core_process;
  const Keys leased = sandbox.user_values();

  // The interface hears that the switch failed and the old connection runs,
  // and why; the reason is in the log too.
  const shell::CommandReply refused = connect("srv-3");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with(
      "server_switch_previous_active: candidate server failed HTTP GET before switch: "))
      << refused.error().message;
  const std::string log = test::read_all(dir / "data" / "logs" / "tovra.log");
  EXPECT_NE(log.find("connect failed: candidate server failed HTTP GET before switch: "), std::string::npos) << log;
  EXPECT_EQ(data().core_process, first) << "the old connection never stopped";
  EXPECT_EQ(data().active_server_id, "srv-1");
  EXPECT_EQ(sandbox.user_values(), leased);
  EXPECT_TRUE(carries_traffic("/after-refused-switch"));
  EXPECT_EQ(host->runtime().registry().entries().size(), 1u) << "the candidate's sidecar was stopped";

  const shell::CommandReply switched = connect("srv-2");
  ASSERT_TRUE(switched) << switched.error().message << logs();
  const state::AppStateData after = data();
  EXPECT_EQ(after.active_server_id, "srv-2");
  EXPECT_EQ(after.sidecar_name, "Xray");
  EXPECT_NE(after.core_process, first);
  EXPECT_TRUE(carries_traffic("/after-switch-to-sidecar"));
  EXPECT_EQ(host->runtime().registry().entries().size(), 2u) << "sing-box and its sidecar, nothing else";

  ASSERT_TRUE(command("disconnect"));
  EXPECT_EQ(sandbox.user_values(), user_values);
}

TEST_F(ConnectE2eTest, ACoreThatDiesIsFoundByTheSnapshotAndTakenDownElsewhere) {
  install({serve(kSingBoxServer, "srv-1")});
  ASSERT_TRUE(connect("srv-1")) << logs();
  const auto core = data().core_process;
  ASSERT_TRUE(core);
  ASSERT_EQ(::kill(static_cast<pid_t>(core->pid), SIGKILL), 0);

  // get_snapshot runs on the calling thread, as on the interface's.
  std::optional<json::Value> snapshot;
  for (int i = 0; i < 100; ++i) {
    shell::CommandReply reply;
    host->dispatcher().dispatch_command("get_snapshot", json::Object{}, [&reply](shell::CommandReply r) { reply = r; });
    ASSERT_TRUE(reply);
    snapshot = *json::parse(*reply);
    if (snapshot->get_string("last_error") != nullptr) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(snapshot->get_string("last_error"), nullptr);
  EXPECT_TRUE(snapshot->get_string("last_error")->starts_with("sing-box stopped: signal: 9"))
      << *snapshot->get_string("last_error");
  EXPECT_FALSE(snapshot->get("connected")->as_bool());

  host->wait_idle();
  EXPECT_EQ(sandbox.user_values(), user_values) << "the teardown put the user's proxy back";
  EXPECT_FALSE(fs::exists(host->state().paths.proxy_lease_file));
  const state::AppStateData after = data();
  EXPECT_FALSE(after.proxy_lease);
  EXPECT_FALSE(after.wants_connection) << "a core that died within seconds of its start ends the wish";
}

// The automatic server choice and the ping commands over three servers: one
// near, one behind a relay that holds each connection for 400 ms, and one
// with nothing listening. Each measurement runs a throw-away sing-box per
// server against the local check target.
class FastestE2eTest : public ConnectE2eTest {
 protected:
  void SetUp() override {
    ConnectE2eTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    near = named(serve(kSingBoxServer, "srv-near"));
    near_process = servers.back().get();
    const state::TovraServer behind = serve(kSingBoxServer, "srv-far-origin");
    far_process = servers.back().get();
    relay.emplace(e2e::kServerAddress, 0, e2e::kServerAddress, behind.port, 400ms);
    ASSERT_TRUE(relay->listening());
    far = named(record(kSingBoxServer.link(*keys, relay->port()), "srv-far"));
    dead = named(dead_server("srv-dead"));
  }
  state::TovraServer named(state::TovraServer s) {
    s.name = s.id;
    return s;
  }
  void install_fastest(std::vector<state::TovraServer> list) {
    install(std::move(list));
    host->state().data.with([](state::AppStateData& d) {
      d.settings.fastest_enabled = true;
      d.settings.ping_timeout_ms = 3000;
    });
  }
  std::map<std::string, std::optional<std::uint64_t>> pings() {
    std::map<std::string, std::optional<std::uint64_t>> out;
    for (const state::TovraServer& s : data().servers) out[s.id] = s.ping;
    return out;
  }
  // The servers the connection starts were given, in order.
  std::vector<std::string> started() {
    const std::string log = test::read_all(dir / "data" / "logs" / "tovra.log");
    std::vector<std::string> ids;
    for (std::size_t at = log.find("connect preflight server="); at != std::string::npos;
         at = log.find("connect preflight server=", at + 1)) {
      const std::size_t begin = at + std::string_view("connect preflight server=").size();
      ids.push_back(log.substr(begin, log.find(' ', begin) - begin));
    }
    return ids;
  }

  state::TovraServer near, far, dead;
  e2e::ChildProcess* near_process = nullptr;
  e2e::ChildProcess* far_process = nullptr;
  std::optional<test::DelayingRelay> relay;
};

TEST_F(FastestE2eTest, PingsMeasureTheServersThroughTheirOwnCores) {
  install_fastest({far, dead, near});
  {
    SCOPED_TRACE("every server with http_get");
    const shell::CommandReply reply = command("ping_all_servers", R"({"reuseCachedGet":false})");
    ASSERT_TRUE(reply) << reply.error().message << logs();
    const auto p = pings();
    ASSERT_TRUE(p.at("srv-near") && p.at("srv-far")) << logs();
    EXPECT_LT(*p.at("srv-near"), 9999u);
    EXPECT_GE(*p.at("srv-far"), 400u) << "held by the relay";
    EXPECT_LT(*p.at("srv-far"), 9999u);
    EXPECT_LT(*p.at("srv-near"), *p.at("srv-far"));
    EXPECT_EQ(p.at("srv-dead"), 9999u);
    // The same measurement named the fastest server.
    EXPECT_EQ(*json::parse(*reply)->get("stats")->get_string("fastest_server_id"), "srv-near");
  }
  {
    SCOPED_TRACE("one server");
    const shell::CommandReply answered = command("ping_server", R"({"serverId":"srv-near"})");
    ASSERT_TRUE(answered) << answered.error().message << logs();
    EXPECT_EQ(command("ping_server", R"({"serverId":"srv-dead"})"),
              shell::CommandReply(fail("Server data-plane probe failed; the server was marked unavailable")));
    EXPECT_FALSE(state::find_server(data().servers, std::optional<std::string>("srv-dead"))->available);
  }
  {
    SCOPED_TRACE("every server with tcp, straight to their ports");
    host->state().data.with([](state::AppStateData& d) { d.settings.ping_method = "tcp"; });
    ASSERT_TRUE(command("ping_all_servers"));
    const auto p = pings();
    EXPECT_LT(*p.at("srv-near"), 9999u);
    EXPECT_LT(*p.at("srv-far"), 9999u) << "the relay accepts at once";
    EXPECT_EQ(p.at("srv-dead"), 9999u);
  }
  // Every throw-away core is gone and left no files.
  for (const auto& entry : fs::directory_iterator(host->state().paths.config_dir)) {
    EXPECT_FALSE(entry.path().filename().string().find("-ping-") != std::string::npos) << entry.path();
  }
}

TEST_F(FastestE2eTest, AConnectWithoutAServerTakesTheFastestThatPassesTheCheck) {
  install_fastest({far, dead, near});
  const shell::CommandReply connected = command("connect", R"({"serverId":null})");
  ASSERT_TRUE(connected) << connected.error().message << logs();
  EXPECT_EQ(data().active_server_id, "srv-near");
  EXPECT_EQ(started(), (std::vector<std::string>{"srv-near"}));
  EXPECT_TRUE(carries_traffic("/fastest"));
  EXPECT_TRUE(data().settings.fastest_enabled) << "the automatic choice leaves it on";
  ASSERT_TRUE(command("disconnect"));

  // The near server goes away after the measurement: its start fails the
  // check through the new local proxy, and the next fastest is taken.
  near_process->stop(2s);
  const shell::CommandReply second = command("connect");
  ASSERT_TRUE(second) << second.error().message << logs();
  EXPECT_EQ(data().active_server_id, "srv-far");
  EXPECT_EQ(started(), (std::vector<std::string>{"srv-near", "srv-near", "srv-far"}));
  EXPECT_TRUE(carries_traffic("/fastest-after-near-went"));
  expect_proxy_at(proxy_port());
  ASSERT_TRUE(command("disconnect"));
  EXPECT_EQ(sandbox.user_values(), user_values);
}

TEST_F(FastestE2eTest, WhenNoServerAnswersNoServerPassed) {
  near_process->stop(2s);
  far_process->stop(2s);
  install_fastest({far, dead, near});
  EXPECT_EQ(command("connect"),
            shell::CommandReply(fail("No server passed the HTTPS connection check; rollback succeeded")));
  EXPECT_TRUE(started().empty()) << "no server was a candidate";
  EXPECT_FALSE(data().core_process);
  EXPECT_EQ(sandbox.user_values(), user_values);
}

// A connect and a disconnect while a sweep runs end none of the sweep's
// throw-away cores: the slow server still gets its latency.
TEST_F(FastestE2eTest, AConnectAndADisconnectDuringASweepLeaveItsCoresAlone) {
  const state::TovraServer origin = serve(kSingBoxServer, "srv-slow-origin");
  test::DelayingRelay slow_relay(e2e::kServerAddress, 0, e2e::kServerAddress, origin.port, 3500ms);
  ASSERT_TRUE(slow_relay.listening());
  const state::TovraServer slow = named(record(kSingBoxServer.link(*keys, slow_relay.port()), "srv-slow"));
  install_fastest({slow, near});
  host->state().data.with([](state::AppStateData& d) {
    d.settings.fastest_enabled = false;
    d.settings.ping_timeout_ms = 8000;
  });

  const auto pinged = std::make_shared<std::promise<shell::CommandReply>>();
  host->dispatcher().dispatch_command("ping_all_servers", json::Object{},
                                      [pinged](shell::CommandReply r) { pinged->set_value(std::move(r)); });
  // Once the probes' cores are up, a connect and a disconnect run through.
  const auto probing = [&] {
    for (const auto& entry : fs::directory_iterator(host->state().paths.config_dir)) {
      if (entry.path().filename().string().starts_with("tovra-http-ping-")) return true;
    }
    return false;
  };
  for (int i = 0; i < 200 && !probing(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(probing()) << logs();
  // Each waits for its own reply only, not for the sweep.
  const auto answer = [&](std::string_view name, std::string_view args) {
    return e2e::command(*host, name, args, e2e::Until::reply);
  };
  const shell::CommandReply connected = answer("connect", R"({"serverId":"srv-near"})");
  ASSERT_TRUE(connected) << connected.error().message << logs();
  ASSERT_TRUE(answer("disconnect", "{}"));
  ASSERT_TRUE(probing()) << "the sweep was still running";

  const shell::CommandReply reply = pinged->get_future().get();
  ASSERT_TRUE(reply) << reply.error().message;
  const auto p = pings();
  ASSERT_TRUE(p.at("srv-slow"));
  EXPECT_GE(*p.at("srv-slow"), 3500u);
  EXPECT_LT(*p.at("srv-slow"), 9999u) << "its core outlived the connect and the disconnect" << logs();
  EXPECT_LT(*p.at("srv-near"), 9999u);
}

}  // namespace
}  // namespace tovra::runtime
