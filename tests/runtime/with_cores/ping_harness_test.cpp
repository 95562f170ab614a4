// The ping commands through the tovra-harness program, as the interface
// sends them, with the build's pinned sing-box: a test server on loopback
// and a plain-HTTP ping target, so the throw-away cores' requests end there.
// Runs in the test binary's namespace with only loopback, which the harness
// inherits.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "desktop/state/records/server.h"
#include "desktop/state/records/settings.h"
#include "tests/coreconfig/e2e/child_process.h"
#include "tests/coreconfig/e2e/http_target.h"
#include "tests/coreconfig/e2e/key_material.h"
#include "tests/coreconfig/e2e/test_servers.h"
#include "tests/runtime/loopback_namespace.h"
#include "tests/support/harness_process.h"
#include "tests/support/loopback_host.h"
#include "tests/support/protect_env.h"
#include "tests/support/temp_dir.h"

namespace tovra::runtime {
namespace {

namespace fs = std::filesystem;
namespace e2e = test::e2e;

const std::string kSingBox = TOVRA_SING_BOX_PATH;

// The ping of server `id` in a snapshot.
std::optional<std::uint64_t> ping_in(const json::Value& snapshot, const std::string& id) {
  const json::Value* list = snapshot.get("servers");
  if (list == nullptr || !list->is_array()) return std::nullopt;
  for (const json::Value& s : list->as_array()) {
    const std::string* sid = s.get_string("id");
    const json::Value* ping = s.get("ping");
    if (sid != nullptr && *sid == id && ping != nullptr && ping->kind() == json::Kind::Unsigned) {
      return ping->as_unsigned();
    }
  }
  return std::nullopt;
}

TEST(PingHarnessTest, ThePingCommandsMeasureThroughThrowAwayCores) {
  if (!test::in_loopback_namespace()) GTEST_SKIP() << "no network namespace with only loopback could be made";
  if (kSingBox.empty()) GTEST_SKIP() << "sing-box is not installed";
  const e2e::KeyMaterial& keys = e2e::key_material(kSingBox);
  ASSERT_EQ(keys.error, "");
  test::TempDir dir;
  test::ScopedConfigHome home{dir / "config-home"};
  e2e::HttpTarget target{e2e::kTargetAddress, "ping target\n"};
  ASSERT_TRUE(target.listening());

  const std::uint16_t port = e2e::free_ports(e2e::kServerAddress, 1, false)[0];
  // The server runs from a copy: the harness's start-up ends strays of the
  // program's own core file.
  fs::copy_file(kSingBox, dir / "server-sing-box");
  fs::permissions(dir / "server-sing-box", fs::perms::owner_all);
  const auto server =
      e2e::start_server((dir / "server-sing-box").string(), e2e::vless_server(keys, port), dir.path(), "server");
  ASSERT_TRUE(e2e::wait_for_listener(*server, e2e::kServerAddress, port));

  // The data folder as a user leaves it: the core, the server, the settings.
  const fs::path data = dir / "data";
  e2e::link_cores(data / "core", kSingBox);
  const auto record = e2e::server_record(e2e::vless_link(keys, port, "near"), "srv-near");
  ASSERT_TRUE(record);
  const auto servers_text = state::serialize_servers({*record});
  ASSERT_TRUE(servers_text);
  test::write_all(data / "servers.json", *servers_text);
  state::TovraSettings settings = state::default_settings();
  settings.fastest_enabled = false;
  settings.ping_method = "http_get";
  settings.ping_test_url = target.url("/ping");
  for (std::string* dns : {&settings.remote_dns, &settings.local_dns, &settings.dns_primary, &settings.dns_secondary}) {
    *dns = e2e::kClientAddress;
  }
  const auto settings_text = state::serialize_settings(settings);
  ASSERT_TRUE(settings_text);
  test::write_all(data / "settings.json", *settings_text);

  test::HarnessProcess harness(TOVRA_HARNESS_PATH, data);
  {
    SCOPED_TRACE("ping_server");
    const json::Value reply = harness.request("ping_server", R"({"serverId":"srv-near"})");
    const json::Value* ok = reply.get("ok");
    ASSERT_NE(ok, nullptr) << json::to_compact(reply) << test::read_all(data / "logs" / "tovra.log")
                           << server->log_text();
    const std::optional<std::uint64_t> ping = ping_in(*ok, "srv-near");
    ASSERT_TRUE(ping);
    EXPECT_LT(*ping, 9999u);
  }
  {
    SCOPED_TRACE("ping_all_servers");
    const json::Value reply = harness.request("ping_all_servers", R"({"reuseCachedGet":false})");
    const json::Value* ok = reply.get("ok");
    ASSERT_NE(ok, nullptr) << json::to_compact(reply);
    EXPECT_LT(ping_in(*ok, "srv-near").value_or(9999), 9999u);
    EXPECT_EQ(*ok->get("stats")->get_string("fastest_server_id"), "srv-near");
  }
  const json::Value missing = harness.request("ping_server", R"({"serverId":"srv-other"})");
  EXPECT_EQ(*missing.get_string("err"), "server not found");
  // The requests came through the throw-away cores' server hop.
  bool through_server = false;
  for (const e2e::SeenRequest& r : target.requests()) through_server = through_server || r.peer == e2e::kExitAddress;
  EXPECT_TRUE(through_server);
  harness.close_input();
}

}  // namespace
}  // namespace tovra::runtime
