// The upkeep poll over the application host with the real pinned sing-box
// and a clock of the test's own: a core that dies is started again by the
// poll, the reconnect delay holds between failed attempts, a quit during a
// reconnect ends it; the traffic counters come from the running core's
// control API (real traffic through the local proxy moves them, a refused
// request keeps them); the health check probes through the local proxy.
// Runs in a network namespace with only loopback; every check target is a
// local HTTPS server with a test root.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/json/reader.h"
#include "common/json/value.h"
#include "desktop/app/app_host.h"
#include "desktop/state/store/durable.h"
#include "platform/posix/unique_fd.h"
#include "tests/coreconfig/e2e/child_process.h"
#include "tests/coreconfig/e2e/http_target.h"
#include "tests/coreconfig/e2e/key_material.h"
#include "tests/coreconfig/e2e/proxy_fetch.h"
#include "tests/coreconfig/e2e/test_servers.h"
#include "tests/runtime/loopback_namespace.h"
#include "tests/support/fake_runtime.h"
#include "tests/support/gsettings_sandbox.h"
#include "tests/support/https_server.h"
#include "tests/support/loopback_host.h"
#include "tests/support/temp_dir.h"

namespace tovra::runtime {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace e2e = test::e2e;

// An empty path makes SetUp skip each test, so the suite can be built and run on a machine without
// the program.
const std::string kSingBox = TOVRA_SING_BOX_PATH;
// The reconnect test steps over this delay with its own clock: 2999 ms after a failed attempt
// nothing may happen, at 3000 ms the next attempt is due. No real time is spent waiting for it.
constexpr std::uint64_t kDelayMs = 3000;

// Each test gets its own application host, proxy server and check target. The host reads its time
// from now, so a test moves time by adding to it. The host is declared last and so is destroyed
// first, before the clock, check target and event sink it was started with.
class UpkeepE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::in_loopback_namespace()) GTEST_SKIP() << "no network namespace with only loopback could be made";
    if (kSingBox.empty()) GTEST_SKIP() << "sing-box is not installed";
    keys = &e2e::key_material(kSingBox);
    ASSERT_EQ(keys->error, "");
    // The sandbox is one shared instance, so values left by an earlier test are cleared first. The
    // copy taken next is what the desktop settings must equal again after a lost connection or a
    // quit.
    sandbox.reset_all();
    user_values = sandbox.user_values();
    e2e::link_cores(dir / "data" / "core", kSingBox);

    app::AppHostOptions options = e2e::host_options(dir / "data", check);
    options.connection.programs = {CoreProgram{"sing-box", "sing-box", TOVRA_SING_BOX_SHA256},
                                   CoreProgram{"xray", "Xray", ""}, CoreProgram{"hysteria", "Hysteria", ""}};
    options.connection.health_targets = ProbeTargets{check.url(), {}, check.ca_pem()};
    // One test really asks for a quit, and that must not end the test process.
    options.exit_hooks.end_process = [](int) {};
    options.exit_hooks.safe_ui_qa = [] { return false; };
    // The clock may be read on the host's threads while a test changes it, which is why now is
    // atomic.
    options.clock = [this] { return now.load(); };
    auto started = app::AppHost::start(std::move(options), events);
    ASSERT_TRUE(started) << started.error().message;
    host = std::move(*started);
    host->exit_sequence().set_event_loop({[](int) { return true; }, [] {}});

    // The port is kept in the fixture because the server record below holds it in its link: a
    // server started again later, or a listener put in its place, must use the same one.
    server_port = e2e::free_ports(e2e::kServerAddress, 1, false)[0];
    start_server();
    const auto parsed = e2e::server_record(e2e::vless_link(*keys, server_port, "upkeep"), "srv-1");
    ASSERT_TRUE(parsed);
    const std::uint16_t proxy_port = e2e::free_ports(e2e::kClientAddress, 1, false)[0];
    host->state().data.with([&](state::AppStateData& d) {
      d.servers = std::vector<state::TovraServer>{*parsed};
      e2e::use_proxy_mode(d.settings, proxy_port, check.url());
      d.settings.clash_api_enabled = true;
      d.settings.auto_update_subscription = false;
      d.settings.reconnect_delay_ms = kDelayMs;
    });
  }
  // GoogleTest runs this even when SetUp skipped or failed, and then there may be no host to
  // disconnect.
  void TearDown() override {
    if (host) {
      (void)command("disconnect");
      host.reset();
    }
  }

  // Also brings the server back in the middle of a test. It returns once the port is being
  // listened on, so a connection attempt made right afterwards does not fail merely because the
  // server is still starting.
  void start_server() {
    server = e2e::start_server(kSingBox, e2e::vless_server(*keys, server_port), dir.path(), "server");
    ASSERT_TRUE(e2e::wait_for_listener(*server, e2e::kServerAddress, server_port));
  }

  shell::CommandReply command(std::string_view name, std::string_view args = "{}") {
    return e2e::command(*host, name, args);
  }
  // A refused command or unreadable JSON gives a null value. Only the refusal is recorded as a
  // failure here; the caller's own checks have to notice the rest.
  json::Value reply_json(const shell::CommandReply& reply) {
    EXPECT_TRUE(reply) << reply.error().message << logs();
    return reply ? json::parse(*reply).value_or(json::Value()) : json::Value();
  }
  // The copy is made under the state's lock and can be read freely afterwards, but it does not
  // follow later changes. Call this again after each command whose effect is to be checked.
  state::AppStateData data() {
    return host->state().data.with([](const state::AppStateData& d) { return d; });
  }
  // The request goes to the core's local SOCKS port, through the proxy server and on to the plain
  // HTTP target, so a 200 answer shows that the whole chain works.
  testing::AssertionResult carries_traffic(const std::string& path) {
    const e2e::FetchOutcome got = e2e::fetch_with_retries(
        "socks5://127.0.0.1:" + std::to_string(data().settings.proxy_port), target.url(path));
    if (!got.transferred) return testing::AssertionFailure() << got.error << logs();
    if (got.status != 200) return testing::AssertionFailure() << "answer " << got.status;
    return testing::AssertionSuccess();
  }
  // Kills the running core, long enough after its start that the wish to
  // stay connected survives it.
  void kill_core() {
    now += 20'000;
    const auto core = data().core_process;
    ASSERT_TRUE(core);
    ASSERT_EQ(::kill(static_cast<pid_t>(core->pid), SIGKILL), 0);
    // Dead once every thread of it has ended and it waits to be reaped (the
    // runtime reaps it; this look leaves it waiting).
    for (int i = 0; i < 250; ++i) {
      // With WNOHANG, waitid also returns 0 when the process has not ended yet. Only si_pid tells
      // the two apart, so it must start as zero on each round.
      siginfo_t info{};
      // An error ends the wait as well: once the runtime has reaped the process there is no child
      // left to wait for.
      if (::waitid(P_PID, static_cast<id_t>(core->pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
          info.si_pid == core->pid) {
        break;
      }
      // 250 looks 20 ms apart bound the wait at about 5 seconds.
      std::this_thread::sleep_for(20ms);
    }
  }
  // Used on failure paths only, so the log files are read at the moment a check fails.
  std::string logs() { return e2e::log_texts(dir / "data" / "logs", {"tovra.log", "core-err.log"}); }

  test::GSettingsSandbox& sandbox = test::GSettingsSandbox::instance();
  std::map<std::string, std::string> user_values;
  test::TempDir dir;
  std::atomic<std::uint64_t> now{state::now_unix_ms()};
  const e2e::KeyMaterial* keys = nullptr;
  e2e::HttpTarget target{e2e::kTargetAddress, "tovra upkeep body\n"};
  e2e::CheckTarget check;
  std::uint16_t server_port = 0;
  std::unique_ptr<e2e::ChildProcess> server;
  test::RecordingSnapshotSink events;
  std::unique_ptr<app::AppHost> host;
};

TEST_F(UpkeepE2eTest, CountersComeFromTheRunningCoreAndARefusedReadKeepsThem) {
  ASSERT_TRUE(command("connect", R"({"serverId":"srv-1"})")) << logs();
  const state::AppStateData running = data();
  ASSERT_TRUE(running.control_api);
  EXPECT_NE(running.control_api->port, running.settings.clash_api_port) << "a port of the connection's own";
  const std::string config = test::read_all(host->state().paths.config_dir / "tovra-sing-box.json");
  EXPECT_NE(config.find("\"127.0.0.1:" + std::to_string(running.control_api->port) + "\""), std::string::npos);

  ASSERT_TRUE(carries_traffic("/counted"));
  json::Value snapshot = reply_json(command("refresh_runtime_stats"));
  const json::Value* stats = snapshot.get("stats");
  ASSERT_NE(stats, nullptr);
  EXPECT_TRUE(stats->get("last_stats_error")->is_null()) << json::to_compact(*stats);
  const std::uint64_t up = stats->get("upload_bytes")->as_unsigned();
  const std::uint64_t down = stats->get("download_bytes")->as_unsigned();
  EXPECT_GT(up, 0u);
  EXPECT_GT(down, 0u);

  // The core refuses a request without its secret; the counters stay.
  host->state().data.with([](state::AppStateData& d) { d.control_api->secret = "not-the-secret"; });
  // This moves the core's own totals past up and down. Counters that still show the old numbers
  // after the next refresh therefore prove that the refused read changed nothing.
  ASSERT_TRUE(carries_traffic("/not-counted"));
  snapshot = reply_json(command("refresh_runtime_stats"));
  // The pointer led into the previous snapshot, which the assignment above replaced, so it has to
  // be looked up again.
  stats = snapshot.get("stats");
  ASSERT_NE(stats->get_string("last_stats_error"), nullptr);
  EXPECT_EQ(*stats->get_string("last_stats_error"), "stats unavailable: HTTP 401 Unauthorized");
  EXPECT_EQ(stats->get("upload_bytes")->as_unsigned(), up);
  EXPECT_EQ(stats->get("download_bytes")->as_unsigned(), down);

  // The health check through the running local proxy.
  const json::Value health = reply_json(command("connection_health"));
  // The control API secret is still the wrong one here, so a good result shows that the health
  // check does not depend on that API.
  EXPECT_EQ(health.get("ok")->as_bool(), true) << json::to_compact(health);
  EXPECT_EQ(health.get("core_alive")->as_bool(), true);
  EXPECT_EQ(health.get("config_ok")->as_bool(), true);
  EXPECT_EQ(*health.get_string("message"), "HTTP 204 No Content");
  EXPECT_TRUE(health.get("latency_ms")->is_number());
}

TEST_F(UpkeepE2eTest, ADeadCoreIsReconnectedAndTheDelayHoldsBetweenFailedAttempts) {
  ASSERT_TRUE(command("connect", R"({"serverId":"srv-1"})")) << logs();
  const std::int64_t first = data().core_process->pid;

  // The server is gone too: the attempt fails its check, and the wish to
  // stay connected stays.
  server->stop(2s);
  kill_core();
  // The command succeeds although the reconnect it runs fails; the failure shows only in the state
  // read next.
  ASSERT_TRUE(command("ensure_connection"));
  state::AppStateData d = data();
  EXPECT_FALSE(d.core_process);
  EXPECT_TRUE(d.wants_connection);
  EXPECT_EQ(d.reconnect_attempts, 1u);
  ASSERT_TRUE(d.last_error);
  EXPECT_TRUE(d.last_error->starts_with("auto reconnect failed: local proxy opened, but a full HTTPS request"))
      << *d.last_error;
  EXPECT_EQ(sandbox.user_values(), user_values) << "the desktop proxy was given back";

  // With the server back, an attempt made too early would succeed and leave a core process. That
  // gives the check for no process its meaning.
  start_server();
  now += kDelayMs - 1;
  ASSERT_TRUE(command("ensure_connection"));
  EXPECT_EQ(data().reconnect_attempts, 1u) << "within the delay nothing is tried";
  EXPECT_FALSE(data().core_process);

  // The clock now stands exactly 3000 ms after the failed attempt, as it did not move during that
  // attempt, and the delay counts as over.
  now += 1;
  const json::Value snapshot = reply_json(command("ensure_connection"));
  EXPECT_EQ(snapshot.get("connected")->as_bool(), true) << logs();
  d = data();
  ASSERT_TRUE(d.core_process);
  EXPECT_NE(d.core_process->pid, first);
  EXPECT_EQ(d.active_server_id, "srv-1");
  // The successful attempt is counted too, and success does not set the count back to zero.
  EXPECT_EQ(d.reconnect_attempts, 2u);
  EXPECT_FALSE(d.last_error);
  EXPECT_TRUE(carries_traffic("/after-reconnect"));
  // Neither the killed core nor the one started by the failed attempt may stay registered beside
  // the running core.
  EXPECT_EQ(host->runtime().registry().entries().size(), 1u);
}

TEST_F(UpkeepE2eTest, AQuitDuringAReconnectEndsIt) {
  ASSERT_TRUE(command("connect", R"({"serverId":"srv-1"})")) << logs();
  // In the server's place a listener that takes connections and never
  // answers: the reconnect's HTTPS check would wait its whole limit.
  server->stop(2s);
  // Close-on-exec keeps the core that the reconnect starts from inheriting this listener.
  platform::UniqueFd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int reuse = 1;
  // The stopped server used this port a moment ago, and connections still winding down could
  // otherwise make the bind fail.
  ASSERT_EQ(::setsockopt(silent.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server_port);
  ASSERT_EQ(::inet_pton(AF_INET, std::string(e2e::kServerAddress).c_str(), &address.sin_addr), 1);
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Nothing calls accept, but the kernel completes the handshakes by itself, so connecting works
  // and the wait begins only when an answer is due.
  ASSERT_EQ(::listen(silent.get(), 16), 0);
  // The check may now wait 15 seconds, far above the 5 seconds allowed below, so a quit that
  // merely waited for the check to run out would be noticed.
  host->state().data.with([](state::AppStateData& d) { d.settings.ping_timeout_ms = 15000; });
  kill_core();

  std::promise<shell::CommandReply> reply;
  // Dispatched directly with a callback, so that this thread is free to ask for the quit while the
  // reconnect is still running.
  host->dispatcher().dispatch_command("ensure_connection", json::Object{},
                                      [&reply](shell::CommandReply r) { reply.set_value(std::move(r)); });
  // Until the reconnect runs and its check is under way.
  for (int i = 0; i < 1000 && !data().connecting; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(data().connecting) << logs();
  // The connecting flag only says that the reconnect has begun; the pause gives the new core time
  // to start and the check time to get stuck.
  std::this_thread::sleep_for(1500ms);
  const auto quit_at = std::chrono::steady_clock::now();
  host->exit_sequence().request_quit();
  auto answered = reply.get_future();
  // The 10 seconds only keep the test from hanging. The measure that counts is the 5 second limit
  // below.
  ASSERT_EQ(answered.wait_for(10s), std::future_status::ready) << "the reconnect did not end" << logs();
  EXPECT_LT(std::chrono::steady_clock::now() - quit_at, 5s) << "it waited for the check's own limit";
  // The answer to the command may come before the quit's own work is done, so the state is read
  // only once the host is idle.
  host->wait_idle();

  const state::AppStateData d = data();
  EXPECT_FALSE(d.core_process);
  EXPECT_FALSE(d.connecting);
  EXPECT_TRUE(host->runtime().registry().entries().empty()) << "no core of the reconnect is left";
  EXPECT_EQ(sandbox.user_values(), user_values);
  EXPECT_FALSE(fs::exists(host->state().paths.proxy_lease_file));
}

}  // namespace
}  // namespace tovra::runtime
