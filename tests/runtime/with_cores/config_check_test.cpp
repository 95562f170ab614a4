// The configuration check with the real pinned sing-box, Xray and Hysteria 2
// (the same Hysteria core as the test server), and with
// the test double core where a core must refuse or never listen on demand.
// Runs in a namespace with only loopback.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "common/text/text.h"
#include "desktop/runtime/config_check.h"
#include "desktop/servers/config_import.h"
#include "desktop/servers/share_link.h"
#include "desktop/shell/core_asset_downloads.h"
#include "platform/platform.h"
#include "tests/coreconfig/core_check.h"
#include "tests/coreconfig/e2e/child_process.h"
#include "tests/coreconfig/e2e/key_material.h"
#include "tests/coreconfig/e2e/test_servers.h"
#include "tests/runtime/loopback_namespace.h"
#include "tests/support/fake_network_interfaces.h"
#include "tests/support/fakecore/fakecore_path.h"
#include "tests/support/file_digest.h"
#include "tests/support/https_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xray_geo_files.h"

namespace tovra::runtime {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUuid = "11111111-1111-4111-8111-111111111111";

state::TovraServer server_of(const std::string& link) {
  auto server = servers::parse_share_link(link, 0);
  EXPECT_TRUE(server) << link;
  return server.value_or(state::TovraServer{});
}

const std::string kPlain = std::string("vless://") + kUuid + "@127.0.0.2:4433?security=none&type=tcp#plain";
const std::string kXhttp =
    std::string("vless://") + kUuid + "@127.0.0.2:4433?security=tls&sni=localhost&type=xhttp&path=%2Fx#xhttp";
const std::string kKcp = std::string("vless://") + kUuid + "@127.0.0.2:4433?type=kcp&security=none#kcp";
const std::string kHysteria = "hysteria2://secret@127.0.0.2:4443?sni=localhost#hy";
const std::string kHysteriaSilent = "hysteria2://never-listen@127.0.0.2:4443?sni=localhost#hy";

using test::digest_of;

// Each core is found in a folder of its own: the real ones where
// scripts/cores.sh put them, the test double under the core's file name.
#define USE_REAL_CORE(slot, path, sha256, name)                              \
  do {                                                                       \
    if (std::string_view(path).empty()) GTEST_SKIP() << name << " is not installed"; \
    use_real(slot, path, sha256, name);                                      \
  } while (false)

class ConfigCheckTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path config_dir = dir / "config";
  fs::path logs_dir = dir / "logs";
  std::optional<CoreProgram> sing_box, xray, hysteria;
  CoreSearchRoots roots{dir / "resource", dir / "core", std::nullopt};

  void SetUp() override {
    if (!test::in_loopback_namespace()) GTEST_SKIP() << "no network namespace with only loopback could be made";
    fs::create_directories(*roots.resource_dir);
    fs::create_directories(roots.core_dir);
    fs::create_directories(logs_dir);
  }

  // A real core, linked into `folder` under its file name. Called through
  // USE_REAL_CORE: a skip must end the test itself, not only this helper.
  void use_real(std::optional<CoreProgram>& slot, const char* path, const char* sha256, const char* name) {
    slot.emplace(CoreProgram{name, name, sha256});
    fs::create_symlink(path, roots.core_dir / name);
  }
  // The test double core standing in for `name`.
  void use_fake(std::optional<CoreProgram>& slot, const char* name) {
    const fs::path copy = *roots.resource_dir / name;
    fs::copy_file(test::fakecore_path(), copy);
    fs::permissions(copy, fs::perms::owner_all);
    slot.emplace(CoreProgram{name, name, digest_of(copy)});
  }
  void unused(std::optional<CoreProgram>& slot, const char* name) {
    if (!slot) slot.emplace(CoreProgram{name, name, ""});
  }

  Result<ConfigCheckReport> check(const std::string& link) {
    state::TovraSettings settings = state::default_settings();
    settings.connection_mode = "proxy";
    return check_server(server_of(link), settings);
  }
  Result<ConfigCheckReport> check_server(const state::TovraServer& server, const state::TovraSettings& settings) {
    unused(sing_box, "sing-box");
    unused(xray, "xray");
    unused(hysteria, "hysteria");
    CoreLocators locators(CorePrograms{*sing_box, *xray, *hysteria});
    ConfigCheckContext context{config_dir, logs_dir, locators, roots,
                               std::string("6f1e2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b")};
    context.interfaces = interfaces;
    return check_server_config(server, settings, context);
  }
  // The machine's interfaces as the check reads them; none: a host whose
  // routes the check cannot read.
  platform::NetworkInterfaces* interfaces = nullptr;

  // Nothing of any check stays in the config folder.
  void expect_no_check_files() {
    std::error_code ec;
    for (fs::directory_iterator it(config_dir, ec), end; !ec && it != end; it.increment(ec)) {
      EXPECT_FALSE(it->path().filename().string().starts_with("tovra-check-")) << it->path();
    }
  }
};

TEST_F(ConfigCheckTest, RealSingBoxAcceptsAPlainServerAndTheCheckFileIsGone) {
  USE_REAL_CORE(sing_box, TOVRA_SING_BOX_PATH, TOVRA_SING_BOX_SHA256, "sing-box");
  auto report = check(kPlain);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_TRUE(report->ok) << report->message;
  EXPECT_EQ(report->message, "sing-box check OK");
  ASSERT_TRUE(report->config_path);
  EXPECT_TRUE(report->config_path->starts_with((config_dir / "tovra-check-sing-box-").string()));
  expect_no_check_files();

  // Two checks never share a file name.
  auto again = check(kPlain);
  ASSERT_TRUE(again);
  EXPECT_NE(again->config_path, report->config_path);
}

TEST_F(ConfigCheckTest, RealXrayAndSingBoxAcceptAChainedXhttpServer) {
  USE_REAL_CORE(sing_box, TOVRA_SING_BOX_PATH, TOVRA_SING_BOX_SHA256, "sing-box");
  USE_REAL_CORE(xray, TOVRA_XRAY_PATH, TOVRA_XRAY_SHA256, "xray");
  auto report = check(kXhttp);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_TRUE(report->ok) << report->message;
  EXPECT_EQ(report->message, "Xray + sing-box check OK");
  expect_no_check_files();
}

TEST_F(ConfigCheckTest, AnXrayRefusalNamesXhttpOnlyForXhttpServersAndLogsOneRedactedLine) {
  USE_REAL_CORE(sing_box, TOVRA_SING_BOX_PATH, TOVRA_SING_BOX_SHA256, "sing-box");
  use_fake(xray, "xray");
  auto xhttp = check(kXhttp);
  ASSERT_TRUE(xhttp) << xhttp.error().message;
  EXPECT_FALSE(xhttp->ok);
  EXPECT_EQ(xhttp->message, "XHTTP configuration is invalid: password=[redacted] is not valid");
  ASSERT_TRUE(xhttp->config_path);
  EXPECT_TRUE(xhttp->config_path->starts_with((config_dir / "tovra-check-xray-").string()));

  auto kcp = check(kKcp);
  ASSERT_TRUE(kcp) << kcp.error().message;
  EXPECT_FALSE(kcp->ok);
  EXPECT_TRUE(kcp->message.starts_with("Xray configuration is invalid: Failed to start: main: failed to load config"))
      << kcp->message;
  EXPECT_EQ(kcp->message.find("hunter2"), std::string::npos) << kcp->message;
  expect_no_check_files();

  const std::string app_log = test::read_all(logs_dir / "tovra.log");
  EXPECT_NE(app_log.find("Xray validation failed: Failed to start: main: failed to load config files: password="),
            std::string::npos)
      << app_log << "\n" << kcp->message;
  for (const char* never : {"hunter2", "A unified platform", "later detail line"}) {
    EXPECT_EQ(app_log.find(never), std::string::npos) << never;
  }
}

// A provider's Xray configuration whose routing rules need a geosite list
// that the data file at hand does not hold: the real Xray refuses it, and
// the message says so, though an XHTTP outbound stands beside the plain
// server in the provider's configuration.
TEST_F(ConfigCheckTest, AnXrayRefusalSaysWhatFailedWithTheRealXray) {
  USE_REAL_CORE(sing_box, TOVRA_SING_BOX_PATH, TOVRA_SING_BOX_SHA256, "sing-box");
  USE_REAL_CORE(xray, TOVRA_XRAY_PATH, TOVRA_XRAY_SHA256, "xray");
  const std::string user = std::string(R"("users":[{"id":")") + kUuid + R"(","encryption":"none"}])";
  const auto imported = servers::import_config_text(
      std::string(R"({"outbounds":[)") +
      R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.2","port":4433,)" + user +
      R"(}]},"streamSettings":{"network":"tcp"}},)" +
      R"({"tag":"cdn","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.3","port":443,)" + user +
      R"(}]},"streamSettings":{"network":"xhttp","security":"tls","tlsSettings":{"serverName":"localhost"},)" +
      R"("xhttpSettings":{"path":"/x"}}},{"tag":"direct","protocol":"freedom"}],)" +
      R"("routing":{"rules":[{"type":"field","domain":["geosite:cn"],"outboundTag":"direct"}]}})");
  ASSERT_TRUE(imported) << imported.error().message;
  ASSERT_FALSE(imported->empty());
  const state::TovraServer& plain = imported->front();
  ASSERT_EQ(plain.address, "127.0.0.2");
  state::TovraSettings settings = state::default_settings();
  settings.connection_mode = "proxy";
  settings.provider_route = true;
  settings.routing_profile = "provider";
  fs::create_directories(roots.core_dir / "assets");
  test::write_all(roots.core_dir / "assets" / "geosite.dat", test::geosite_dat({{"category-ads-all", {"ads.example"}}}));
  auto report = check_server(plain, settings);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_FALSE(report->ok);
  EXPECT_TRUE(report->message.starts_with("Xray could not load the geosite data of the routing rules: ")) << report->message;
  EXPECT_NE(report->message.find("CN"), std::string::npos) << report->message;
}

TEST_F(ConfigCheckTest, ASingBoxRefusalIsDiagnosedFromItsErrorOutput) {
  use_fake(sing_box, "sing-box");
  auto report = check(kPlain);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_FALSE(report->ok);
  EXPECT_EQ(report->message,
            "FATAL[0000] decode config at " + *report->config_path + ": outbounds[0]: unknown outbound type: bogus");
  expect_no_check_files();
}

// A plain WireGuard server goes to sing-box: one built with WireGuard
// accepts it; one built without says that WireGuard servers need that build
// and how to have it, instead of its own words.
TEST_F(ConfigCheckTest, AWireGuardServerNeedsASingBoxWithWireGuard) {
  USE_REAL_CORE(sing_box, TOVRA_SING_BOX_PATH, TOVRA_SING_BOX_SHA256, "sing-box");
  // The peer by an address outside this machine and its LAN (the check
  // resolves and checks the endpoint before sing-box sees it).
  std::string text = test::read_all(fs::path(TOVRA_FIXTURE_DIR) / "import" / "wireguard.conf");
  text.replace(text.find("wg.example.com"), 14, "203.0.113.7");
  const auto imported = servers::import_config_text(text);
  ASSERT_TRUE(imported && !imported->empty()) << (imported ? "" : imported.error().message);
  test::FakeNetworkInterfaces no_lan;
  interfaces = &no_lan;
  state::TovraSettings settings = state::default_settings();
  settings.connection_mode = "proxy";
  auto report = check_server(imported->front(), settings);
  ASSERT_TRUE(report) << report.error().message;
  test::TempDir scratch;
  const bool with_wireguard =
      test::run_shell(test::shell_quote(TOVRA_SING_BOX_PATH) + " version", scratch).output.find("with_wireguard") !=
      std::string::npos;
  if (with_wireguard) {
    EXPECT_TRUE(report->ok) << report->message;
    EXPECT_EQ(report->message, "sing-box check OK");
  } else {
    EXPECT_FALSE(report->ok);
    EXPECT_EQ(report->message,
              "WireGuard servers need a sing-box built with WireGuard, and this sing-box was built without it; use a "
              "sing-box release build (they include WireGuard), or rebuild the cores with scripts/cores.sh once the "
              "module github.com/sagernet/wireguard-go can be downloaded (see the README's \"Outside cores\")");
  }
  expect_no_check_files();
}

TEST_F(ConfigCheckTest, AHysteriaSidecarMustOpenItsPort) {
  USE_REAL_CORE(sing_box, TOVRA_SING_BOX_PATH, TOVRA_SING_BOX_SHA256, "sing-box");
  use_fake(hysteria, "hysteria");
  auto listening = check(kHysteria);
  ASSERT_TRUE(listening) << listening.error().message;
  EXPECT_TRUE(listening->ok) << listening->message;
  EXPECT_EQ(listening->message, "Hysteria + sing-box check OK");

  auto silent = check(kHysteriaSilent);
  ASSERT_TRUE(silent) << silent.error().message;
  EXPECT_FALSE(silent->ok);
  EXPECT_EQ(silent->message, "Hysteria configuration is invalid");
  expect_no_check_files();
}

// The real Hysteria 2 core checks the file the program writes for a
// hysteria2:// link, against the same core as the server: the sidecar opens
// its port, and sing-box accepts the file that goes through it. (A sidecar
// that never opens its port is the test double's case above.)
TEST_F(ConfigCheckTest, RealHysteriaChecksTheGeneratedFileAgainstARealServer) {
  USE_REAL_CORE(sing_box, TOVRA_SING_BOX_PATH, TOVRA_SING_BOX_SHA256, "sing-box");
  USE_REAL_CORE(hysteria, TOVRA_HYSTERIA_PATH, TOVRA_HYSTERIA_SHA256, "hysteria");
  namespace e2e = test::e2e;
  const e2e::KeyMaterial& keys = e2e::key_material(TOVRA_SING_BOX_PATH);
  ASSERT_EQ(keys.error, "");
  const std::uint16_t port = e2e::free_ports(e2e::kServerAddress, 1, true)[0];
  const fs::path server_file = dir / "hysteria-server.json";
  test::write_all(server_file, json::to_indented(e2e::hysteria_server(keys, port, "right-password")));
  e2e::ChildProcess server(TOVRA_HYSTERIA_PATH, {"server", "--disable-update-check", "-c", server_file.string()},
                           dir / "hysteria-server.log");
  ASSERT_TRUE(e2e::wait_for_output(server, e2e::kHysteriaServerUp));

  auto accepted = check(e2e::hysteria_link(keys, port, "right-password", "hy"));
  ASSERT_TRUE(accepted) << accepted.error().message;
  EXPECT_TRUE(accepted->ok) << accepted->message << server.log_text();
  EXPECT_EQ(accepted->message, "Hysteria + sing-box check OK");
  expect_no_check_files();
}

TEST_F(ConfigCheckTest, ErrorsBeforeAnyVerdict) {
  // sing-box missing: its path with the marker of a failed search.
  auto missing = check(kPlain);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "sing-box not found: " + (roots.core_dir / "sing-box.missing-or-untrusted").string());

  state::TovraServer awg;
  awg.id = "awg";
  awg.protocol = "amneziawg";
  use_fake(sing_box, "sing-box");
  unused(xray, "xray");
  unused(hysteria, "hysteria");
  CoreLocators locators(CorePrograms{*sing_box, *xray, *hysteria});
  ConfigCheckContext context{config_dir, logs_dir, locators, roots, std::string("s")};
  auto awg_report = check_server_config(awg, state::default_settings(), context);
  ASSERT_FALSE(awg_report);
  // The tunnel helper is located like a core.
  EXPECT_EQ(awg_report.error().message,
            "AmneziaWG core is unavailable: " + (roots.core_dir / "tovra-awg-service.missing-or-untrusted").string());

  state::TovraAppState state(state::AppPaths::under(dir.path()));
  EXPECT_EQ(check_selected_config(state, context).error().message, "server not selected");
  state.data.with([](state::AppStateData& data) {
    data.servers = std::vector<state::TovraServer>{server_of(kPlain)};
    data.selected_server_id = "gone";
  });
  EXPECT_EQ(check_selected_config(state, context).error().message, "server not found");
}

// A provider's Xray profile whose rules name the community lists, checked
// as the program checks it (provider routing on): refused while its list is
// missing, naming the file; fetched by the program's own downloader from a
// local HTTPS server (the test's CA, a host name pinned to loopback); then
// Xray's own test passes for every server of the profile. "geoip:private"
// needs no file.
TEST_F(ConfigCheckTest, AProviderXrayProfileWithGeoRulesPassesOnceItsListIsFetched) {
  USE_REAL_CORE(sing_box, TOVRA_SING_BOX_PATH, TOVRA_SING_BOX_SHA256, "sing-box");
  USE_REAL_CORE(xray, TOVRA_XRAY_PATH, TOVRA_XRAY_SHA256, "xray");
  unused(hysteria, "hysteria");
  const auto imported = servers::import_config_text(
      test::read_all(fs::path(TOVRA_FIXTURE_DIR) / "import" / "xray_client.json"));
  ASSERT_TRUE(imported) << imported.error().message;
  ASSERT_EQ(imported->size(), 7u);
  state::TovraSettings settings = state::default_settings();
  settings.connection_mode = "proxy";
  settings.provider_route = true;
  settings.routing_profile = "provider";

  const test::TestCertificates certs = test::make_test_certificates({"lists.test"});
  std::atomic<bool> serve_lists{false};
  test::HttpsServer lists(certs, [&](const test::SeenRequest& r) {
    test::ScriptedResponse out;
    if (!serve_lists.load() || r.target != "/geosite.dat") {
      out.status = 404;
      return out;
    }
    out.body = test::geosite_dat({{"category-ads-all", {"ads.example"}}});
    return out;
  });
  subscriptions::DownloadEnvironment env;
  env.resolve = [](std::string_view host, std::uint16_t) -> Result<std::vector<std::string>> {
    if (host == "lists.test") return std::vector<std::string>{"127.0.0.1"};
    return fail("no such host");
  };
  env.address_allowed = [](const subscriptions::IpAddress& a) { return a == subscriptions::ipv4_address(127, 0, 0, 1); };
  env.extra_ca_pem = certs.ca_pem;
  const std::string base = "https://lists.test:" + std::to_string(lists.port());
  shell::CoreAssetDownloads downloads(env, {{"geosite.dat", base + "/geosite.dat"}, {"geoip.dat", base + "/geoip.dat"}});

  CoreLocators locators(CorePrograms{*sing_box, *xray, *hysteria});
  const auto check = [&](const state::TovraServer& server, CoreAssetSource* assets) {
    ConfigCheckContext context{config_dir, logs_dir, locators, roots,
                               std::string("6f1e2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b"), assets};
    return check_server_config(server, settings, context);
  };
  const fs::path assets_dir = roots.core_dir / "assets";
  const std::string needs = "Xray needs the rule list geosite.dat in " + assets_dir.string() + ", and ";
  const state::TovraServer& first = imported->front();

  const auto unknown = check(first, nullptr);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, needs + "the program has no address to download it from");
  const auto not_there = check(first, &downloads);
  ASSERT_FALSE(not_there);
  EXPECT_EQ(not_there.error().message,
            needs + "it could not be downloaded: geosite.dat HTTPS request returned 404 Not Found");
  EXPECT_FALSE(fs::exists(assets_dir / "geosite.dat"));

  serve_lists = true;
  for (const state::TovraServer& server : *imported) {
    SCOPED_TRACE(server.name);
    const auto report = check(server, &downloads);
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_TRUE(report->ok) << report->message;
    EXPECT_EQ(report->message, "Xray + sing-box check OK");
  }
  // Fetched once, and only the list a rule needs.
  std::vector<std::string> fetched;
  for (const test::SeenRequest& r : lists.requests()) fetched.push_back(r.target);
  EXPECT_EQ(fetched, (std::vector<std::string>{"/geosite.dat", "/geosite.dat"}));
  EXPECT_FALSE(fs::exists(assets_dir / "geoip.dat"));
  expect_no_check_files();
}

}  // namespace
}  // namespace tovra::runtime
