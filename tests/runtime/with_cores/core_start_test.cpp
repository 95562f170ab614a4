// The real pinned cores started from their verified files: sing-box opens
// its mixed listener, a refused configuration is reported from the current
// run's error output, the Xray sidecar opens its SOCKS port, and a stop
// frees the ports. Runs in a namespace with only loopback.

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>

#include "common/json/value.h"
#include "desktop/coreconfig/connection_files.h"
#include "desktop/runtime/cores/core_failure.h"
#include "desktop/runtime/cores/core_process.h"
#include "desktop/runtime/cores/core_programs.h"
#include "desktop/runtime/cores/core_readiness.h"
#include "desktop/runtime/cores/staged_config.h"
#include "desktop/servers/share_link.h"
#include "platform/loopback_tcp.h"
#include "tests/coreconfig/checked_files.h"
#include "tests/runtime/loopback_namespace.h"
#include "tests/support/temp_dir.h"

namespace tovra::runtime {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each test gets its own temporary folder and an empty registry. The cores are locals of the test
// bodies that report to `registry` by pointer, so they are gone before the fixture's members are
// destroyed.
class CoreStartTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  // Both paths are built from `dir`, so `dir` has to stay declared before them.
  fs::path config_dir = dir / "config";
  fs::path logs_dir = dir / "logs";
  CoreRegistry registry;

  // A skip here also keeps the test body from running. Only `config_dir` is created; a test that
  // needs `logs_dir` before a core starts makes it itself.
  void SetUp() override {
    if (!test::in_loopback_namespace()) GTEST_SKIP() << "no network namespace with only loopback could be made";
    if (std::string(TOVRA_SING_BOX_PATH).empty()) GTEST_SKIP() << "sing-box is not installed";
    fs::create_directories(config_dir);
  }

  // Checks the file at `path` against the program's release record. A failure is recorded without
  // ending the test, because gtest's fatal assertions need a void function, and the caller then
  // gets a null program.
  static VerifiedProgram verified(const CoreProgram& program, const char* path) {
    auto file = verify_core_release(program, path);
    EXPECT_TRUE(file) << file.error().message;
    return file ? std::move(*file) : nullptr;
  }
  static VerifiedProgram sing_box() {
    return verified({"sing-box", "sing-box", TOVRA_SING_BOX_SHA256}, TOVRA_SING_BOX_PATH);
  }

  // The files a proxy-mode connection to `link` runs, staged and committed
  // as the connection start does.
  coreconfig::ConnectionFiles files_for(const std::string& link, std::uint16_t mixed, std::uint16_t sidecar) {
    // `sidecar` is the port for the Xray hop, and 0 means the connection has none. The tests
    // ignore the returned value and start the cores from the files this leaves in `config_dir`.
    auto server = servers::parse_share_link(link, 0);
    EXPECT_TRUE(server);
    state::TovraSettings settings = state::default_settings();
    settings.connection_mode = "proxy";
    settings.proxy_port = mixed;
    settings.clash_api_enabled = false;
    coreconfig::ConnectionInputs inputs{config_dir, sidecar, {"hopuser", "hoppass", "11111111-2222-4333-8444-555555555555"},
                                        std::string("s"), "", {}};
    // Xray's VLESS listener, which sing-box chains to, beside the SOCKS one.
    if (sidecar != 0) inputs.xray_hop_port = *platform::pick_free_loopback_port();
    auto files = test::checked_connection_files(*server, settings, inputs);
    EXPECT_TRUE(files) << files.error().message;
    for (const auto& file : files->files) {
      // The commit runs only if the staging succeeded, since `&&` stops at the first failure.
      auto staged = write_staged_text(config_dir / file.name, file.content);
      EXPECT_TRUE(staged && commit_staged_config(*staged));
    }
    return std::move(*files);
  }
};

TEST_F(CoreStartTest, SingBoxOpensItsMixedListenerAndTheStopFreesThePort) {
  const std::uint16_t port = *platform::pick_free_loopback_port();
  files_for("vless://11111111-1111-4111-8111-111111111111@127.0.0.2:4433?security=none&type=tcp#p", port, 0);
  // Shows the port is free beforehand, so that the failing check after the start can be put down
  // to the core's listener.
  ASSERT_TRUE(check_local_port_free(port));
  auto core = start_sing_box_core(logs_dir, sing_box(), config_dir / "tovra-sing-box.json", &registry);
  ASSERT_TRUE(core) << core.error().message;
  const Status ready = wait_for_mixed_listener(core->child(), port, 5s, std::nullopt);
  ASSERT_TRUE(ready) << ready.error().message << "\n" << test::read_all(logs_dir / "core-err.log");
  EXPECT_FALSE(check_local_port_free(port));
  EXPECT_EQ(registry.entries().size(), 1u);
  // The stop takes the process over, so `core` must not be used after it. The registry goes from
  // one entry back to none.
  stop_core_process(std::move(*core));
  EXPECT_TRUE(registry.entries().empty());
  EXPECT_TRUE(check_local_port_free(port));
}

TEST_F(CoreStartTest, ARefusedConfigurationEndsTheWaitWithTheCurrentRunsReason) {
  const std::uint16_t port = *platform::pick_free_loopback_port();
  // An earlier run's failure in the same log must not be today's reason.
  fs::create_directories(logs_dir);
  test::write_all(logs_dir / "core-err.log", "FATAL earlier run: open cache.db: permission denied\n");
  const fs::path config = config_dir / "tovra-sing-box.json";
  // The JSON is well formed but names an outbound type sing-box doesn't know, so the process does
  // start and then exits by itself. That is why the start below succeeds and only the wait fails.
  test::write_all(config, R"({"outbounds":[{"type":"bogus","tag":"x"}]})");
  auto core = start_sing_box_core(logs_dir, sing_box(), config, &registry);
  ASSERT_TRUE(core) << core.error().message;
  const Status ready = wait_for_mixed_listener(core->child(), port, 5s, std::nullopt);
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().message,
            "sing-box exited before opening mixed proxy listener 127.0.0.1:" + std::to_string(port) + ": exit code: 1");
  // The process can be seen to exit before its last error output has been read, so the tail is
  // complete only once the output is drained.
  ASSERT_TRUE(core->wait_output_drained(5s));
  const std::string reason = diagnose_core_failure(core->error_tail());
  EXPECT_NE(reason.find("unknown outbound type: bogus"), std::string::npos) << reason;
  EXPECT_EQ(reason.find("earlier run"), std::string::npos) << reason;
}

TEST_F(CoreStartTest, TheXraySidecarOpensItsPortBehindAGuard) {
  // The fixture checks for sing-box alone, so this test checks for Xray itself.
  if (std::string(TOVRA_XRAY_PATH).empty()) GTEST_SKIP() << "Xray is not installed";
  const std::uint16_t mixed = *platform::pick_free_loopback_port();
  const std::uint16_t hop = *platform::pick_free_loopback_port();
  files_for("vless://11111111-1111-4111-8111-111111111111@127.0.0.2:4433?type=kcp&security=none#k", mixed, hop);
  const VerifiedProgram xray = verified({"xray", "Xray", TOVRA_XRAY_SHA256}, TOVRA_XRAY_PATH);
  {
    // The inner block sets the guard's lifetime: its destructor at the closing brace is what stops
    // both cores.
    CoreProcessGuard guard;
    // The sidecar starts first because sing-box sends its traffic on through it.
    const Status started =
        start_sidecar_core(logs_dir, guard, xray, config_dir / "tovra-xray.json", hop, coreconfig::Core::Xray, &registry);
    ASSERT_TRUE(started) << started.error().message << "\n" << test::read_all(logs_dir / "xray-out.log");
    auto core = start_sing_box_core(logs_dir, sing_box(), config_dir / "tovra-sing-box.json", &registry);
    ASSERT_TRUE(core) << core.error().message;
    // From here the guard owns the sing-box core, so the wait below reaches it through
    // `guard.core()`.
    guard.set_core(std::move(*core));
    const Status ready = wait_for_mixed_listener(guard.core()->child(), mixed, 5s, std::nullopt);
    ASSERT_TRUE(ready) << ready.error().message;
    // One entry is the Xray sidecar and the other is sing-box.
    EXPECT_EQ(registry.entries().size(), 2u);
  }
  // The guard went without a commit: both cores are gone.
  EXPECT_TRUE(registry.entries().empty());
  // Empty registry entries alone would not prove that the processes let go of their listeners, so
  // both ports are checked too.
  EXPECT_TRUE(check_local_port_free(mixed));
  EXPECT_TRUE(check_local_port_free(hop));
}

}  // namespace
}  // namespace tovra::runtime
