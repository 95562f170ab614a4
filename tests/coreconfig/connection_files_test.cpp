// The files of one connection: which builder each engine goes to, under
// which name, in which order, with the caller's inputs passed through.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json/reader.h"
#include "common/json/value.h"
#include "desktop/coreconfig/awg_quick_config.h"
#include "desktop/coreconfig/chained_config.h"
#include "desktop/coreconfig/connection_files.h"
#include "desktop/coreconfig/hysteria_config.h"
#include "desktop/coreconfig/sing_box_config.h"
#include "desktop/coreconfig/xray_config.h"
#include "desktop/servers/server_identity.h"
#include "tests/coreconfig/checked_files.h"
#include "tests/coreconfig/clash_api_secret.h"
#include "tests/coreconfig/sidecar_test_support.h"
#include "tests/support/records.h"
#include "tests/support/temp_dir.h"

namespace tovra::coreconfig {
namespace {

using state::ConnectionEngine;

constexpr const char* kAwgQuick = "[Interface]\nPrivateKey = x\nAddress = 10.8.0.2/32\nJc = 4\n"
                                  "[Peer]\nPublicKey = y\nAllowedIPs = 0.0.0.0/0\n";

state::TovraServer awg_server() {
  state::TovraServer s;
  s.id = "awg";
  s.protocol = "amneziawg";
  s.raw = json::Object{{"type", "amneziawg"}, {"_awg_quick_config", kAwgQuick}};
  return s;
}

// A REALITY spider X only Xray honours.
const char* kXrayLink =
    "vless://f381ed7d-566b-4486-beb5-99e33bf0c5d2@edge.example.com:443?encryption=none&security=reality"
    "&sni=www.microsoft.com&fp=chrome&pbk=6ahnn6efHs7dxAP_1PG2T5uXkfzcocbLWWANxKIEyHg"
    "&sid=6ba85179e30d4fc2&spx=%2Fstart&type=tcp#X";
const char* kHysteriaLink = "hysteria2://secret@hy.example.com:443/?sni=hy.example.com#H";
const char* kTrojanLink = "trojan://pw@trojan.example.com:443?security=tls&sni=trojan.example.com#T";

ConnectionInputs inputs() {
  return {.config_dir = "/data/config",
          .sidecar_port = 20808,
          .socks_auth = test::kHopAuth,
          .clash_api_secret = test::kClashApiSecret,
          .program_suffix = ".exe",
          .rule_set_folder = {},
          .sidecar_process_path = "/memfd:tovra-xray (deleted)",
          .xray_hop_port = 20809};
}

TEST(ConnectionFilesTest, EachEngineWritesItsBuildersOutputUnderItsName) {
  state::TovraSettings tun = state::default_settings();
  tun.connection_mode = "tun";
  tun.provider_route = true;
  // The AmneziaWG engine refuses provider routing before anything is built.
  const state::TovraSettings plain_tun = state::default_settings();
  const ConnectionInputs in = inputs();

  const state::TovraServer xray = test::server_from_link(kXrayLink);
  const state::TovraServer hysteria = test::server_from_link(kHysteriaLink);
  const state::TovraServer trojan = test::server_from_link(kTrojanLink);
  auto indented = [](const Result<json::Value>& doc) {
    EXPECT_TRUE(doc) << (doc ? "" : doc.error().message);
    return doc ? json::to_indented(*doc) : std::string();
  };
  struct Case {
    const char* what;
    state::TovraServer server;
    ConnectionEngine engine;
    std::vector<ConnectionFile> files;
    const state::TovraSettings& settings;
  } cases[] = {
      {"AmneziaWG", awg_server(), ConnectionEngine::AmneziaWg, {{"TovraAWG.conf", kAwgQuick}}, plain_tun},
      {"sing-box alone", trojan, ConnectionEngine::SingBox,
       {{"tovra-sing-box.json",
         indented(build_sing_box_config(trojan, trojan.raw.parse(), tun, in.config_dir, trojan.address, std::nullopt,
                                        test::kClashApiSecret))}},
       tun},
      {"Xray sidecar", xray, ConnectionEngine::SingBoxXray,
       {{"tovra-xray.json", indented(build_xray_config(xray, xray.raw.parse(), 20808, test::kHopAuth, true, 20809))},
        {"tovra-sing-box.json",
         indented(build_chained_sing_box_config(
             xray, xray.raw.parse(), tun, in.config_dir,
             {HopProtocol::vless, 20809, test::kHopAuth, "xray.exe", "/memfd:tovra-xray (deleted)"}, std::nullopt,
             test::kClashApiSecret))}},
       tun},
      {"Hysteria sidecar", hysteria, ConnectionEngine::SingBoxHysteria,
       {{"tovra-hysteria.json", indented(build_hysteria_config(hysteria, hysteria.raw.parse(), 20808, test::kHopAuth))},
        {"tovra-sing-box.json",
         indented(build_chained_sing_box_config(
             hysteria, hysteria.raw.parse(), tun, in.config_dir,
             {HopProtocol::socks5, 20808, test::kHopAuth, "hysteria.exe", "/memfd:tovra-xray (deleted)"}, std::nullopt,
             test::kClashApiSecret))}},
       tun},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<ConnectionFiles> built = test::checked_connection_files(c.server, c.settings, in);
    ASSERT_TRUE(built) << built.error().message;
    EXPECT_EQ(built->engine, c.engine);
    EXPECT_EQ(built->files, c.files);
  }
}

// The bundled rule-set folder reaches the sing-box configuration of every
// engine: a rule set it holds is read from there, not downloaded.
TEST(ConnectionFilesTest, BundledRuleSetsAreUsedInPlaceOfDownloads) {
  state::TovraSettings settings = state::default_settings();
  settings.routing_profile = "ru_direct";
  const auto rule_sets = [](const ConnectionFiles& files) {
    const auto doc = json::parse(files.files.back().content);
    EXPECT_TRUE(doc);
    const json::Value* route = doc ? doc->get("route") : nullptr;
    const json::Value* list = route ? route->get("rule_set") : nullptr;
    return list && list->is_array() ? list->as_array() : json::Array{};
  };
  test::TempDir folder;
  for (const char* link : {kTrojanLink, kXrayLink}) {
    SCOPED_TRACE(link);
    const state::TovraServer server = test::server_from_link(link);
    ConnectionInputs in = inputs();
    Result<ConnectionFiles> remote = test::checked_connection_files(server, settings, in);
    ASSERT_TRUE(remote) << remote.error().message;
    const json::Array downloaded = rule_sets(*remote);
    ASSERT_FALSE(downloaded.empty());
    for (const json::Value& entry : downloaded) {
      ASSERT_EQ(*entry.get_string("type"), "remote");
      test::write_all(folder.path() / (*entry.get_string("tag") + ".srs"), "srs");
    }
    in.rule_set_folder = folder.path();
    Result<ConnectionFiles> local = test::checked_connection_files(server, settings, in);
    ASSERT_TRUE(local) << local.error().message;
    const json::Array bundled = rule_sets(*local);
    ASSERT_EQ(bundled.size(), downloaded.size());
    for (const json::Value& entry : bundled) {
      EXPECT_EQ(*entry.get_string("type"), "local");
      EXPECT_EQ(*entry.get_string("path"), (folder.path() / (*entry.get_string("tag") + ".srs")).string());
    }
  }
}

// A stored record whose share link now gives another outbound (an older
// import, a restored backup) connects with what the link gives: the load
// re-derives it once, and the builders take the loaded record as it is.
TEST(ConnectionFilesTest, ALinkedServerIsBuiltFromWhatItsLinkGivesOnceLoaded) {
  state::TovraSettings tun = state::default_settings();
  tun.provider_route = true;
  const struct {
    const char* link;
    const char* stale_member;  // a member of the outbound the link sets
    ConnectionEngine engine;
  } cases[] = {
      {kTrojanLink, "password", ConnectionEngine::SingBox},
      {kXrayLink, "uuid", ConnectionEngine::SingBoxXray},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    const state::TovraServer fresh = test::server_from_link(c.link);
    state::TovraServer stale = fresh;
    test::set_raw_member(stale, c.stale_member, "stale-value");
    const state::TovraServer loaded = servers::normalize_loaded_servers({stale}).front();

    Result<ConnectionFiles> expected = test::checked_connection_files(fresh, tun, inputs());
    Result<ConnectionFiles> built = test::checked_connection_files(loaded, tun, inputs());
    Result<ConnectionFiles> unloaded = test::checked_connection_files(stale, tun, inputs());
    ASSERT_TRUE(expected && built && unloaded);
    EXPECT_EQ(built->engine, c.engine);
    EXPECT_EQ(built->files, expected->files);
    // The stale value is in the record as stored, so only the load can have
    // put the link's outbound in its place.
    EXPECT_NE(unloaded->files, expected->files);
  }
}

TEST(ConnectionFilesTest, ABuilderRefusalIsTheResult) {
  state::TovraSettings settings = state::default_settings();
  ConnectionInputs in = inputs();
  in.clash_api_secret = fail("the control API secret could not be created: no random source");
  for (const char* link : {kTrojanLink, kXrayLink}) {
    SCOPED_TRACE(link);
    const state::TovraServer server = test::server_from_link(link);
    Result<ConnectionFiles> built = test::checked_connection_files(server, settings, in);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message, "the control API secret could not be created: no random source");
  }

  state::TovraServer broken = awg_server();
  broken.raw = json::Object{{"type", "amneziawg"}};
  Result<ConnectionFiles> refused = test::checked_connection_files(broken, settings, inputs());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, awg_quick_config(broken).error().message);
}

}  // namespace
}  // namespace tovra::coreconfig
