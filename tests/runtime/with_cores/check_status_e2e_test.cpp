// Every HTTP check of the program passes on a 2xx answer only, end to end
// through the program's own dispatcher with the real sing-box: with the
// local check target answering 404, a connect's full HTTPS request through
// the new local proxy, a ping through a throw-away core, a switch's check of
// the new server and the health check all fail and say so; answering 204,
// each passes. Runs in a namespace with only loopback; the program's public
// check targets are replaced by the local one.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/json/reader.h"
#include "desktop/app/app_host.h"
#include "tests/coreconfig/e2e/child_process.h"
#include "tests/coreconfig/e2e/key_material.h"
#include "tests/coreconfig/e2e/test_servers.h"
#include "tests/runtime/loopback_namespace.h"
#include "tests/support/fake_runtime.h"
#include "tests/support/gsettings_sandbox.h"
#include "tests/support/loopback_host.h"
#include "tests/support/temp_dir.h"

namespace tovra::runtime {
namespace {

namespace e2e = test::e2e;

// Set when the tests are built; an empty path makes SetUp skip the test.
const std::string kSingBox = TOVRA_SING_BOX_PATH;

// Holds one program host, two VLESS servers run by sing-box and the one check target that all the
// HTTP checks ask. A test changes the target's answer between commands and reads the outcome from
// the reply, the state and the log. The host is declared last, so it is destroyed before the event
// sink, the servers, the target and the folder.
class CheckStatusE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::in_loopback_namespace()) GTEST_SKIP() << "no network namespace with only loopback could be made";
    if (kSingBox.empty()) GTEST_SKIP() << "sing-box is not installed";
    keys = &e2e::key_material(kSingBox);
    ASSERT_EQ(keys->error, "");
    // The sandbox is a single shared instance, so values left by an earlier test must go before
    // this one reads the proxy mode.
    sandbox.reset_all();
    // The cores have to be in the data folder before the host starts on it.
    e2e::link_cores(dir / "data" / "core", kSingBox);
    app::AppHostOptions options = e2e::host_options(dir / "data", check);
    options.connection.programs = {CoreProgram{"sing-box", "sing-box", TOVRA_SING_BOX_SHA256},
                                   CoreProgram{"xray", "Xray", ""}, CoreProgram{"hysteria", "Hysteria", ""}};
    // The health check gets the same target as the other checks, with its CA, so one answer_with
    // call changes the outcome of them all.
    options.connection.health_targets = ProbeTargets{check.url(), {}, check.ca_pem()};
    auto started = app::AppHost::start(std::move(options), events);
    ASSERT_TRUE(started) << started.error().message;
    host = std::move(*started);

    std::vector<state::TovraServer> list;
    for (const char* id : {"srv-1", "srv-2"}) {
      const std::uint16_t port = e2e::free_ports(e2e::kServerAddress, 1, false)[0];
      servers.push_back(e2e::start_server(kSingBox, e2e::vless_server(*keys, port), dir.path(), std::string(id)));
      // Without this wait a connect could reach the port before the server listens, and fail for a
      // reason other than the HTTP status.
      ASSERT_TRUE(e2e::wait_for_listener(*servers.back(), e2e::kServerAddress, port));
      const auto record = e2e::server_record(e2e::vless_link(*keys, port, id), id);
      ASSERT_TRUE(record);
      list.push_back(*record);
    }
    const std::uint16_t proxy_port = e2e::free_ports(e2e::kClientAddress, 1, false)[0];
    // The list goes straight into the state, which keeps the fixed ids srv-1 and srv-2 that the
    // commands refer to.
    host->state().data.with([&](state::AppStateData& d) {
      d.servers = std::move(list);
      e2e::use_proxy_mode(d.settings, proxy_port, check.url());
      d.settings.health_check_enabled = true;
    });
  }
  // Also runs after a skipped or failed SetUp, when there may be no host. The disconnect comes
  // first to end a connection the test left up; its result is ignored, as there may be none.
  void TearDown() override {
    if (host) {
      (void)command("disconnect");
      host.reset();
    }
  }

  shell::CommandReply command(std::string_view name, std::string_view args = "{}") {
    return e2e::command(*host, name, args);
  }
  shell::CommandReply connect(const std::string& id) { return command("connect", R"({"serverId":")" + id + R"("})"); }
  // Returns a copy of the state as it is now, so a value kept from one call can be compared with a
  // later one.
  state::AppStateData data() {
    return host->state().data.with([](const state::AppStateData& d) { return d; });
  }
  std::string app_log() { return test::read_all(dir / "data" / "logs" / "tovra.log"); }
  std::string logs() { return e2e::log_texts(dir / "data" / "logs", {"tovra.log", "core-err.log"}); }
  // A failed check is still a successful command: the verdict is the "ok" field of the report, so
  // only a failing command trips the expectation here.
  json::Value health() {
    const shell::CommandReply reply = command("connection_health");
    EXPECT_TRUE(reply) << reply.error().message;
    return reply ? json::parse(*reply).value_or(json::Value()) : json::Value();
  }

  test::GSettingsSandbox& sandbox = test::GSettingsSandbox::instance();
  test::TempDir dir;
  const e2e::KeyMaterial* keys = nullptr;
  e2e::CheckTarget check;
  std::vector<std::unique_ptr<e2e::ChildProcess>> servers;
  test::RecordingSnapshotSink events;
  std::unique_ptr<app::AppHost> host;
};

// The answer goes 404, 204, 404, 204. Each check is seen to fail and to pass with the same servers
// and settings, so the status alone accounts for the difference. The later blocks rely on the
// connection and the answer that earlier ones leave behind.
TEST_F(CheckStatusE2eTest, EveryHttpCheckPassesOnASuccessAnswerOnly) {
  const std::string not_found = check.url() + ": HTTP status 404 Not Found";
  check.answer_with(404);
  {
    SCOPED_TRACE("the full HTTPS request of a connect");
    const shell::CommandReply refused = connect("srv-1");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("local proxy opened, but a full HTTPS request through it failed"))
        << refused.error().message;
    EXPECT_NE(refused.error().message.find(not_found), std::string::npos) << refused.error().message;
    // The refused connect must leave no core recorded as running.
    EXPECT_FALSE(data().core_process);
    EXPECT_EQ(sandbox.value("mode"), "'none'") << "the desktop proxy was never set";
  }
  {
    SCOPED_TRACE("a ping through a throw-away core");
    EXPECT_EQ(command("ping_server", R"({"serverId":"srv-1"})"),
              shell::CommandReply(fail("Server data-plane probe failed; the server was marked unavailable")));
    // 9999 is the ping value that marks a server as unavailable; the successful ping below must
    // replace it with a smaller one.
    EXPECT_EQ(data().servers.front().ping, 9999u);
  }

  check.answer_with(204);
  ASSERT_TRUE(command("ping_server", R"({"serverId":"srv-1"})")) << logs();
  EXPECT_LT(*data().servers.front().ping, 9999u);
  // This connection to srv-1 stays up through the next two blocks: the health check needs it
  // running, and the switch needs it as the old connection.
  ASSERT_TRUE(connect("srv-1")) << logs();
  {
    SCOPED_TRACE("the health check");
    const json::Value healthy = health();
    EXPECT_TRUE(healthy.get("ok")->as_bool()) << *healthy.get_string("message");
    EXPECT_EQ(*healthy.get_string("message"), "HTTP 204 No Content");
    // Only the answer changes, not the connection, so the second report differs by the status
    // alone. The 404 also stays in force for the switch below.
    check.answer_with(404);
    const json::Value unhealthy = health();
    EXPECT_FALSE(unhealthy.get("ok")->as_bool());
    EXPECT_EQ(*unhealthy.get_string("message"), "HTTP 404 Not Found");
  }
  {
    SCOPED_TRACE("a switch's check of the new server");
    // Kept from before the refused switch, to show afterwards that the very same core process is
    // still recorded.
    const auto first = data().core_process;
    const shell::CommandReply refused = connect("srv-2");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("server_switch_previous_active: candidate server failed HTTP GET "
                                                    "before switch: "))
        << refused.error().message;
    const std::string log = app_log();
    // The log carries the same reason without the reply's server_switch_previous_active prefix,
    // and the HTTP status is looked for there.
    EXPECT_NE(log.find("connect failed: candidate server failed HTTP GET before switch: "), std::string::npos) << log;
    EXPECT_NE(log.find("HTTP status 404 Not Found"), std::string::npos) << log;
    EXPECT_EQ(data().core_process, first) << "the old connection never stopped";
    // The same switch is repeated with nothing but the answer changed, and now srv-2 becomes the
    // active server.
    check.answer_with(204);
    ASSERT_TRUE(connect("srv-2")) << logs();
    EXPECT_EQ(data().active_server_id, "srv-2");
  }
}

}  // namespace
}  // namespace tovra::runtime
