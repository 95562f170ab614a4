// Every server of the import corpus, taken through the engine a connection
// would choose for it, builds a configuration the real core accepts.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "desktop/coreconfig/awg_quick_config.h"
#include "desktop/coreconfig/chained_config.h"
#include "desktop/coreconfig/hysteria_config.h"
#include "desktop/coreconfig/sing_box_config.h"
#include "desktop/coreconfig/xray_config.h"
#include "desktop/servers/config_import.h"
#include "desktop/state/records/engine_choice.h"
#include "desktop/state/records/settings.h"
#include "desktop/state/store/connection_settings.h"
#include "tests/coreconfig/clash_api_secret.h"
#include "tests/coreconfig/core_check.h"
#include "tests/coreconfig/sidecar_test_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xray_geo_files.h"

namespace tovra::coreconfig {
namespace {

const std::filesystem::path kImportCorpus = std::filesystem::path(TOVRA_FIXTURE_DIR) / "import";
const std::filesystem::path kConfigDir = std::filesystem::path("/tovra-data") / "config";
constexpr std::uint16_t kSidecarPort = 20808;
constexpr std::string_view kExpectedSuffix = ".expected.json";

// The corpus inputs with an expected server list (refused texts have none).
std::vector<std::string> corpus_inputs() {
  std::vector<std::string> stems;
  std::vector<std::string> inputs;
  std::vector<std::string> all;
  for (const auto& entry : std::filesystem::directory_iterator(kImportCorpus)) {
    all.push_back(entry.path().filename().string());
  }
  for (const std::string& name : all) {
    if (name.size() > kExpectedSuffix.size() && name.ends_with(kExpectedSuffix)) {
      stems.push_back(name.substr(0, name.size() - kExpectedSuffix.size()));
    }
  }
  for (const std::string& stem : stems) {
    for (const std::string& name : all) {
      if (name.starts_with(stem + ".") && name.find(".expected") == std::string::npos) {
        inputs.push_back(name);
      }
    }
  }
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

state::TovraSettings proxy_settings() {
  state::TovraSettings s = state::default_settings();
  s.connection_mode = "proxy";
  return s;
}

bool holds_wireguard_endpoint(const json::Value& doc) {
  const json::Value* endpoints = doc.get("endpoints");
  if (endpoints == nullptr || !endpoints->is_array()) return false;
  for (const json::Value& e : endpoints->as_array()) {
    const std::string* type = e.get_string("type");
    if (type != nullptr && *type == "wireguard") return true;
  }
  return false;
}

// The pinned sing-box has no WireGuard: it decodes a WireGuard endpoint (a
// WireGuard server's, or one a provider document carries beside the
// selected server), then refuses to start it. Only that refusal is accepted.
testing::AssertionResult sing_box_accepts_but_wireguard(const json::Value& doc) {
  testing::AssertionResult r = test::sing_box_accepts(doc);
  if (r || !holds_wireguard_endpoint(doc)) return r;
  const std::string out = r.message();
  if (out.find("WireGuard is not included in this build") != std::string::npos &&
      out.find("decode config") == std::string::npos) {
    return testing::AssertionSuccess();
  }
  return r;
}

// Corpus servers that no core can run, refused by the builder with a clear
// text: (fixture, server name, the refusal's beginning).
struct Refusal {
  std::string_view fixture;
  std::string_view server;
  std::string_view text;
};
constexpr Refusal kRefusals[] = {
    // salamander without a password.
    {"hysteria2_obfs.txt", "HYSTERIA2 #3", "Hysteria 2 obfuscation needs a password"},
};

const Refusal* refusal_for(const std::string& fixture, const state::TovraServer& server) {
  for (const Refusal& r : kRefusals) {
    if (r.fixture == fixture && r.server == server.name) return &r;
  }
  return nullptr;
}

void check_sing_box_alone(const state::TovraServer& server, const state::TovraSettings& settings,
                          const Refusal* refusal) {
  Result<json::Value> doc = build_sing_box_config(server, state::server_raw_tree(server), settings, kConfigDir, server.address, std::nullopt,
                                                  test::kClashApiSecret);
  if (refusal != nullptr) {
    ASSERT_FALSE(doc.has_value());
    EXPECT_TRUE(doc.error().message.starts_with(refusal->text)) << doc.error().message;
    return;
  }
  ASSERT_TRUE(doc.has_value()) << "build_sing_box_config: " << doc.error().message;
  EXPECT_TRUE(sing_box_accepts_but_wireguard(*doc));
}

void check_chained(const state::TovraServer& server, const state::TovraSettings& settings,
                   std::string_view process_name) {
  const HopProtocol protocol = process_name.starts_with("xray") ? HopProtocol::vless : HopProtocol::socks5;
  Result<json::Value> chained = build_chained_sing_box_config(
      server, state::server_raw_tree(server), settings, kConfigDir,
      {protocol, kSidecarPort, test::kHopAuth, std::string(process_name)}, std::nullopt, test::kClashApiSecret);
  ASSERT_TRUE(chained.has_value()) << "build_chained_sing_box_config: " << chained.error().message;
  EXPECT_TRUE(sing_box_accepts_but_wireguard(*chained));
}

// Lists with one entry for every "geosite:" and "geoip:" code the rules of
// `config` name, written into `assets`.
void write_named_lists(const json::Value& config, const std::filesystem::path& assets) {
  std::vector<std::pair<std::string, std::vector<std::string>>> sites, ips;
  const std::function<void(const json::Value&)> walk = [&](const json::Value& v) {
    if (v.is_string()) {
      const std::string& s = v.as_string();
      if (s.starts_with("geosite:")) sites.push_back({s.substr(8, s.find('@') - 8), {"listed.example"}});
      if (s.starts_with("geoip:")) ips.push_back({s.substr(s[6] == '!' ? 7 : 6), {"198.51.100.0/24"}});
    } else if (v.is_array()) {
      for (const json::Value& e : v.as_array()) walk(e);
    } else if (v.is_object()) {
      for (const json::Member& m : v.as_object()) walk(m.value);
    }
  };
  if (const json::Value* routing = config.get("routing")) walk(*routing);
  test::write_all(assets / "geosite.dat", test::geosite_dat(sites));
  test::write_all(assets / "geoip.dat", test::geoip_dat(ips));
}

void check_xray_sidecar(const state::TovraServer& server, const state::TovraSettings& settings) {
  Result<json::Value> xray =
      build_xray_config(server, state::server_raw_tree(server), kSidecarPort, test::kHopAuth, state::is_provider_routing_active(settings));
  EXPECT_TRUE(xray.has_value()) << "build_xray_config: " << (xray ? "" : xray.error().message);
  if (xray) {
    EXPECT_TRUE(test::xray_accepts(*xray));
  }
  // With provider routing on, the provider's rules stay, and Xray reads the
  // lists they name from its asset folder.
  Result<json::Value> routed = build_xray_config(server, state::server_raw_tree(server), kSidecarPort, test::kHopAuth, true);
  ASSERT_TRUE(routed.has_value()) << "build_xray_config: " << routed.error().message;
  test::TempDir assets;
  write_named_lists(*routed, assets.path());
  EXPECT_TRUE(test::xray_accepts_with_assets(*routed, assets.path().string()));
  check_chained(server, settings, "xray.exe");
}

void check_hysteria_sidecar(const state::TovraServer& server, const state::TovraSettings& settings) {
  Result<json::Value> hysteria = build_hysteria_config(server, state::server_raw_tree(server), kSidecarPort, test::kHopAuth);
  EXPECT_TRUE(hysteria.has_value()) << "build_hysteria_config: " << (hysteria ? "" : hysteria.error().message);
  check_chained(server, settings, "hysteria.exe");
}

void check_awg(const state::TovraServer& server) {
  Result<std::string> quick = awg_quick_config(server);
  ASSERT_TRUE(quick.has_value()) << "awg_quick_config: " << quick.error().message;
  Result<WireGuardRoutes> routes = parse_wireguard_routes(*quick);
  EXPECT_TRUE(routes.has_value()) << "parse_wireguard_routes: " << (routes ? "" : routes.error().message);
}

class CorpusCoreCheckTest : public testing::TestWithParam<std::string> {};

TEST_P(CorpusCoreCheckTest, EveryServerBuildsWhatItsCoreAccepts) {
  TOVRA_SKIP_WITHOUT_SING_BOX();
  TOVRA_SKIP_WITHOUT_XRAY();
  const std::string text = test::read_all(kImportCorpus / GetParam());
  ASSERT_FALSE(text.empty()) << GetParam();
  Result<std::vector<state::TovraServer>> servers = servers::import_config_text(text);
  ASSERT_TRUE(servers.has_value()) << servers.error().message;

  const state::TovraSettings settings = proxy_settings();
  for (const state::TovraServer& server : *servers) {
    SCOPED_TRACE(GetParam() + ": " + server.id + " \"" + server.name + "\" (" + server.protocol + ")");
    if (const Status refused = state::server_probe_flags_error(server); !refused) {
      // No engine runs it; the connection refuses it with this message.
      EXPECT_TRUE(refused.error().message.starts_with("Unsupported transport in this profile"));
      continue;
    }
    if (state::is_awg_engine_server(server)) {
      check_awg(server);
    } else if (state::needs_xray_engine(server)) {
      check_xray_sidecar(server, settings);
    } else if (state::is_official_hysteria2_compatible(server)) {
      check_hysteria_sidecar(server, settings);
    } else {
      check_sing_box_alone(server, settings, refusal_for(GetParam(), server));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ImportCorpus, CorpusCoreCheckTest, testing::ValuesIn(corpus_inputs()),
                         [](const testing::TestParamInfo<std::string>& param_info) {
                           std::string name = param_info.param;
                           for (char& c : name) {
                             if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace tovra::coreconfig
