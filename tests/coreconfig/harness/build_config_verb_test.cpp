// tovra-harness --build-config, run as a program: the files a connection of
// the first server would use, under the program's names.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/json/reader.h"
#include "desktop/coreconfig/sing_box_config.h"
#include "desktop/servers/config_import.h"
#include "tests/coreconfig/clash_api_secret.h"
#include "tests/coreconfig/core_check.h"
#include "tests/support/records.h"
#include "tests/support/temp_dir.h"

namespace tovra::coreconfig {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(TOVRA_FIXTURE_DIR) / "coreconfig";

struct VerbRun {
  test::CommandOutcome outcome;
  fs::path out;
};

// Writes the imported servers of `servers_text` and `settings_text`, then
// runs the verb into `dir`/out.
VerbRun run_verb(const test::TempDir& dir, const std::string& servers_text, const std::string& settings_text) {
  test::write_all(dir / "servers.json", servers_text);
  test::write_all(dir / "settings.json", settings_text);
  const fs::path out = dir / "out";
  const std::string command = test::shell_quote(TOVRA_HARNESS_PATH) + " --build-config " +
                              test::shell_quote((dir / "servers.json").string()) + " " +
                              test::shell_quote((dir / "settings.json").string()) + " " + test::shell_quote(out.string());
  return {test::run_shell(command, dir), out};
}

std::string imported(const char* text) {
  Result<std::vector<state::TovraServer>> servers = servers::import_config_text(text);
  EXPECT_TRUE(servers) << (servers ? "" : servers.error().message);
  std::string out;
  state::write_servers_compact(out, *servers);
  return out;
}

json::Value file_json(const fs::path& file) {
  Result<json::Value> v = json::parse(test::read_all(file));
  EXPECT_TRUE(v) << file << ": " << (v ? "" : v.error().message);
  return v ? *v : json::Value();
}

TEST(BuildConfigVerbTest, PlainServerGetsTheSingBoxConfigurationOfItsConnection) {
  test::TempDir dir;
  const std::string link = test::read_all(kFixtures / "vless_reality_link.txt");
  const VerbRun run = run_verb(dir, imported(link.c_str()), R"({"connection_mode":"proxy","proxy_port":3080})");
  ASSERT_TRUE(run.outcome.succeeded) << run.outcome.output;
  EXPECT_EQ(fs::exists(run.out / "tovra-xray.json"), false);
  EXPECT_EQ(fs::exists(run.out / "tovra-hysteria.json"), false);

  json::Value written = file_json(run.out / "tovra-sing-box.json");
  state::TovraSettings settings = state::default_settings();
  settings.connection_mode = "proxy";
  settings.proxy_port = 3080;
  const std::vector<state::TovraServer> servers = *servers::import_config_text(link);
  // Each run takes a free port on 127.0.0.1 for its control API.
  const json::Value* experimental = written.get("experimental");
  ASSERT_NE(experimental, nullptr);
  const json::Value* clash_api = experimental->get("clash_api");
  ASSERT_NE(clash_api, nullptr);
  const std::string* controller = clash_api->get_string("external_controller");
  ASSERT_NE(controller, nullptr);
  ASSERT_TRUE(controller->starts_with("127.0.0.1:")) << *controller;
  const std::uint16_t api_port = static_cast<std::uint16_t>(std::stoi(controller->substr(10)));
  EXPECT_GE(api_port, 1024);
  Result<json::Value> expected =
      build_sing_box_config(servers.front(), state::server_raw_tree(servers.front()), settings, run.out, servers.front().address, std::nullopt,
                            test::kClashApiSecret, api_port);
  ASSERT_TRUE(expected) << expected.error().message;
  // Each process has its own control API secret.
  for (json::Value* doc : {&written, &*expected}) {
    doc->as_object().find("experimental")->as_object().find("clash_api")->as_object().set("secret", json::Value("S"));
  }
  EXPECT_EQ(written, *expected);
}

// The servers file is read as the program loads a list: a record whose
// share link now gives another outbound is built from what the link gives.
TEST(BuildConfigVerbTest, ALinkedRecordIsBuiltFromWhatItsLinkGives) {
  const std::string link = test::read_all(kFixtures / "vless_reality_link.txt");
  std::vector<state::TovraServer> stale = *servers::import_config_text(link);
  test::set_raw_member(stale.front(), "uuid", "stale-value");
  std::string stale_text;
  state::write_servers_compact(stale_text, stale);
  const std::string settings = R"({"connection_mode":"proxy","proxy_port":3080,"clash_api_enabled":false})";

  test::TempDir fresh_dir;
  test::TempDir stale_dir;
  const VerbRun fresh = run_verb(fresh_dir, imported(link.c_str()), settings);
  const VerbRun loaded = run_verb(stale_dir, stale_text, settings);
  ASSERT_TRUE(fresh.outcome.succeeded) << fresh.outcome.output;
  ASSERT_TRUE(loaded.outcome.succeeded) << loaded.outcome.output;
  const json::Value built = file_json(loaded.out / "tovra-sing-box.json");
  const json::Value expected = file_json(fresh.out / "tovra-sing-box.json");
  EXPECT_EQ(json::to_compact(built).find("stale-value"), std::string::npos);
  // Only the cache file's path differs: it names each run's own folder.
  ASSERT_NE(built.get("outbounds"), nullptr);
  ASSERT_NE(expected.get("outbounds"), nullptr);
  EXPECT_EQ(*built.get("outbounds"), *expected.get("outbounds"));
}

TEST(BuildConfigVerbTest, XrayServerGetsTheSidecarAndTheChainedConfiguration) {
  TOVRA_SKIP_WITHOUT_SING_BOX();
  TOVRA_SKIP_WITHOUT_XRAY();
  test::TempDir dir;
  // A REALITY spider X only Xray honours.
  const VerbRun run = run_verb(
      dir,
      imported("vless://f381ed7d-566b-4486-beb5-99e33bf0c5d2@edge.example.com:443?encryption=none&security=reality"
               "&sni=www.microsoft.com&fp=chrome&pbk=6ahnn6efHs7dxAP_1PG2T5uXkfzcocbLWWANxKIEyHg"
               "&sid=6ba85179e30d4fc2&spx=%2Fstart&type=tcp#X"),
      "{}");
  ASSERT_TRUE(run.outcome.succeeded) << run.outcome.output;
  const json::Value xray = file_json(run.out / "tovra-xray.json");
  const json::Value sing_box = file_json(run.out / "tovra-sing-box.json");
  EXPECT_TRUE(test::xray_accepts(xray));
  EXPECT_TRUE(test::sing_box_accepts(sing_box));
  // The sing-box side reaches the sidecar, not the server.
  EXPECT_NE(json::to_compact(sing_box).find(R"("type":"socks")"), std::string::npos);
  EXPECT_EQ(json::to_compact(sing_box).find("f381ed7d"), std::string::npos);
}

// What --import prints is what --build-config reads: a server of a
// provider's document builds from that document's outbounds.
TEST(BuildConfigVerbTest, AProviderServerImportedByTheHarnessBuildsItsDocumentsOutbounds) {
  TOVRA_SKIP_WITHOUT_SING_BOX();
  TOVRA_SKIP_WITHOUT_XRAY();
  struct Case {
    const char* fixture;
    const char* file;
    const char* server;  // the first server's own address, in the document only
  };
  const Case cases[] = {
      {"sing_box_client.json", "tovra-sing-box.json", "192.0.2.250"},
      {"xray_client.json", "tovra-xray.json", "192.0.2.11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    test::TempDir dir;
    const test::CommandOutcome printed = test::run_shell(
        test::shell_quote(TOVRA_HARNESS_PATH) + " --import " +
            test::shell_quote((fs::path(TOVRA_FIXTURE_DIR) / "import" / c.fixture).string()),
        dir);
    ASSERT_TRUE(printed.succeeded) << printed.output;
    const VerbRun run = run_verb(dir, printed.output, R"({"connection_mode":"proxy","clash_api_enabled":false})");
    ASSERT_TRUE(run.outcome.succeeded) << run.outcome.output;
    const json::Value built = file_json(run.out / c.file);
    EXPECT_NE(json::to_compact(built).find(c.server), std::string::npos) << json::to_compact(built);
    // (The sing-box document holds a WireGuard endpoint, which the pinned
    // sing-box may be built without.)
    if (std::string_view(c.file) == "tovra-xray.json") {
      EXPECT_TRUE(test::xray_accepts(built));
    }
  }
}

TEST(BuildConfigVerbTest, ErrorsGoToStandardErrorWithStatusOne) {
  test::TempDir dir;
  VerbRun run = run_verb(dir, "[]", "{}");
  EXPECT_FALSE(run.outcome.succeeded);
  EXPECT_EQ(run.outcome.output, "the server list is empty\n");

  // A build refusal is the builder's own text.
  run = run_verb(dir, R"([{"id":"srv-1","protocol":"vless","address":"a.example","port":443,"raw":[1]}])", "{}");
  EXPECT_FALSE(run.outcome.succeeded);
  EXPECT_EQ(run.outcome.output, "server outbound is invalid\n");
  EXPECT_FALSE(fs::exists(run.out / "tovra-sing-box.json"));
}

}  // namespace
}  // namespace tovra::coreconfig
