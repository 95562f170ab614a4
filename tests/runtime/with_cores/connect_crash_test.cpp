// A real connect killed outright, and the next start of the program putting
// things right: the application host in a child process connects through
// the real sing-box to a test server on loopback, in proxy mode over the
// desktop's GSettings (a keyfile store), and is killed with SIGKILL while
// connected, its core left behind. The program's start (the headless
// harness: the same start-up and setup work as the window's) then gives the
// user's proxy settings back from the lease and ends the left-over core.
// Runs in a network namespace with only loopback; the connect's check
// targets are a local HTTPS server with a test root. The parent never uses
// GSettings itself: the store is read and written as its file, so nothing of
// GIO is inherited half-locked by the forked child.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "desktop/app/app_host.h"
#include "desktop/runtime/cores/core_readiness.h"
#include "tests/coreconfig/e2e/child_process.h"
#include "tests/coreconfig/e2e/http_target.h"
#include "tests/coreconfig/e2e/key_material.h"
#include "tests/coreconfig/e2e/test_servers.h"
#include "tests/runtime/loopback_namespace.h"
#include "tests/support/fake_runtime.h"
#include "tests/support/gsettings_sandbox.h"
#include "tests/support/https_server.h"
#include "tests/support/killed_in_child.h"
#include "tests/support/loopback_host.h"
#include "tests/support/process_runs.h"
#include "tests/support/protect_env.h"
#include "tests/support/temp_dir.h"

namespace tovra::runtime {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace e2e = test::e2e;
using Keys = std::map<std::string, std::string>;

const std::string kSingBox = TOVRA_SING_BOX_PATH;

TEST(ConnectCrash, TheNextStartGivesTheProxyBackAndEndsTheCoreOfAKilledConnect) {
  if (!test::in_loopback_namespace()) GTEST_SKIP() << "no network namespace with only loopback could be made";
  if (kSingBox.empty()) GTEST_SKIP() << "sing-box is not installed";
  const e2e::KeyMaterial& keys = e2e::key_material(kSingBox);
  ASSERT_EQ(keys.error, "");
  test::TempDir dir;
  const fs::path data_dir = dir / "data";
  const test::ScopedEnvVar backend("GSETTINGS_BACKEND", "keyfile");
  const test::ScopedConfigHome config_home(dir / "config");
  const fs::path keyfile = dir / "config" / "glib-2.0" / "settings" / "keyfile";
  const Keys user_values{{"mode", "'auto'"},
                         {"autoconfig-url", "'http://pac.example.test/proxy.pac'"},
                         {"http.host", "'corporate.example.test'"},
                         {"http.port", "3128"}};
  test::GSettingsSandbox::write_keyfile_user_values(keyfile, user_values);

  e2e::HttpTarget target{e2e::kTargetAddress, "tovra crash body\n"};
  ASSERT_TRUE(target.listening());
  const e2e::CheckTarget check;
  const std::string check_url = check.url();
  const std::uint16_t server_port = e2e::free_ports(e2e::kServerAddress, 1, false)[0];
  const auto server = e2e::start_server(kSingBox, e2e::vless_server(keys, server_port), dir.path(), "server");
  ASSERT_TRUE(e2e::wait_for_listener(*server, e2e::kServerAddress, server_port));

  // The core is found by name in the data folder's `core`, as in the program.
  e2e::link_cores(data_dir / "core", kSingBox);
  const std::uint16_t proxy_port = e2e::free_ports(e2e::kClientAddress, 1, false)[0];
  const auto parsed = e2e::server_record(e2e::vless_link(keys, server_port, "crash"), "srv-1");
  ASSERT_TRUE(parsed);
  const state::TovraServer record = *parsed;
  const fs::path pid_file = dir / "core.pid";
  const fs::path failure_file = dir / "connect-failure.txt";

  // The program, connected, then killed. Its core is stopped first, so that
  // it cannot act on the parent-death signal: left over like a core that
  // hangs, it is the next start's to end. This process adopts it, so its
  // process group is not orphaned (the kernel would wake it with SIGHUP and
  // SIGCONT) and it can be reaped here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const bool killed = test::killed_in_child([&] {
    test::RecordingSnapshotSink events;
    app::AppHostOptions options = e2e::host_options(data_dir, check);
    options.connection.programs = {CoreProgram{"sing-box", "sing-box", TOVRA_SING_BOX_SHA256},
                                   CoreProgram{"xray", "Xray", ""}, CoreProgram{"hysteria", "Hysteria", ""}};
    auto started = app::AppHost::start(std::move(options), events);
    if (!started) {
      test::write_all(failure_file, started.error().message);
      return;
    }
    app::AppHost& host = **started;
    host.state().data.with([&](state::AppStateData& d) {
      d.servers = {record};
      e2e::use_proxy_mode(d.settings, proxy_port, check_url);
    });
    const shell::CommandReply connected = e2e::command(host, "connect", R"({"serverId":"srv-1"})");
    const auto core = host.state().data.with([](const state::AppStateData& d) { return d.core_process; });
    if (!connected || !core) {
      test::write_all(failure_file, connected ? "no core" : connected.error().message);
      return;
    }
    test::write_all(pid_file, std::to_string(core->pid));
    ::kill(static_cast<pid_t>(core->pid), SIGSTOP);
    ::raise(SIGKILL);
  });
  ASSERT_TRUE(killed) << (fs::exists(failure_file) ? test::read_all(failure_file) : "the child was not killed");
  const std::int64_t core_pid = std::stoll(test::read_all(pid_file));
  const Keys leased = test::GSettingsSandbox::keyfile_user_values(keyfile);
  EXPECT_EQ(leased.at("mode"), "'manual'") << "the killed connect had pointed the desktop at its port";
  EXPECT_EQ(leased.at("http.port"), std::to_string(proxy_port));
  const fs::path lease_file = data_dir / "windows-proxy-lease.json";
  ASSERT_TRUE(fs::exists(lease_file));
  ASSERT_TRUE(test::process_runs(core_pid)) << "the core outlived the program";

  // The program's next start, with nothing on its input: start-up, setup
  // work, then the end of its loop.
  const e2e::CommandOutcome next = e2e::run_command(TOVRA_HARNESS_PATH, {data_dir.string()}, dir.path(), 60s);
  ASSERT_TRUE(next.succeeded) << next.output;
  EXPECT_EQ(test::GSettingsSandbox::keyfile_user_values(keyfile), user_values)
      << "the user's own values come back exactly";
  EXPECT_FALSE(fs::exists(lease_file));
  // The start returns once its clean-up is done.
  EXPECT_FALSE(test::process_runs(core_pid)) << "the left-over core was ended at the start";
  EXPECT_TRUE(check_local_port_free(proxy_port)) << "and its port is free again";
  ::kill(static_cast<pid_t>(core_pid), SIGKILL);
  int status = 0;
  ::waitpid(static_cast<pid_t>(core_pid), &status, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace tovra::runtime
