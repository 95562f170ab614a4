// Whole sing-box configurations for servers as the import makes them,
// compared with reviewed golden files and checked by the real sing-box.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>

#include "common/json/reader.h"
#include "common/text/path_text.h"
#include "desktop/coreconfig/sing_box_config.h"
#include "desktop/servers/config_import.h"
#include "tests/coreconfig/clash_api_secret.h"
#include "tests/coreconfig/core_check.h"
#include "tests/support/temp_dir.h"

namespace tovra::coreconfig {
namespace {

// The directory comes from the build as a macro, so the tests find their files from any working
// directory.
const std::filesystem::path kFixtures = std::filesystem::path(TOVRA_FIXTURE_DIR) / "coreconfig";
const std::filesystem::path kConfigDir = std::filesystem::path("/tovra-data") / "config";

// On an unreadable, empty or refused fixture the failure is recorded and an empty list returned;
// the caller has to check for that before it takes a server.
std::vector<state::TovraServer> import_fixture(const char* file) {
  const std::string text = test::read_all(kFixtures / file);
  EXPECT_FALSE(text.empty()) << file;
  Result<std::vector<state::TovraServer>> servers = servers::import_config_text(text);
  EXPECT_TRUE(servers.has_value()) << file << ": " << (servers ? "" : servers.error().message);
  return servers ? *servers : std::vector<state::TovraServer>{};
}

// The two values that differ between runs become fixed placeholders, after
// their own checks.
json::Value normalized(json::Value doc) {
  // Works on its own copy, so the caller's document keeps the real path and secret for the core
  // check. The experimental and cache_file members are used unchecked, so each configuration given
  // here must have both.
  json::Object& experimental = doc.as_object().find("experimental")->as_object();
  json::Object& cache = experimental.find("cache_file")->as_object();
  // Checked before it is overwritten, as the placeholder would hide a wrong path from the golden
  // comparison.
  EXPECT_EQ(*cache.find("path"), json::Value(*text::path_text(kConfigDir / "sing-box-cache.db")));
  cache.set("path", json::Value("CONFIG_DIR/sing-box-cache.db"));
  if (json::Value* api = experimental.find("clash_api")) {
    const std::string secret = *api->get_string("secret");
    // The form of a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or
    // b.
    EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    api->as_object().set("secret", json::Value("SECRET"));
  }
  return doc;
}

// Reads the build tags that "sing-box version" prints. A command that fails prints no such tag and
// so counts as having no WireGuard.
bool sing_box_has_wireguard() {
  test::TempDir dir;
  const test::CommandOutcome r = test::run_shell(test::shell_quote(test::kSingBoxPath) + " version", dir);
  return r.output.find("with_wireguard") != std::string::npos;
}

// One row of the table. A null selected_tag takes the first imported server; settings changes the
// defaults in place; input and golden are file names under kFixtures. The name ends up in the
// test's name, so it must be unique and made of letters, digits or underscores.
struct GoldenCase {
  const char* name;
  const char* input;
  const char* selected_tag;  // provider document: the server standing for this tag
  std::function<void(state::TovraSettings&)> settings;
  const char* golden;
};

// GoogleTest finds this by argument type when it reports a parameter; without it the failure
// output would show the struct as raw bytes.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

class SingBoxGoldenTest : public testing::TestWithParam<GoldenCase> {};

TEST_P(SingBoxGoldenTest, MatchesGoldenAndPassesTheCoreCheck) {
  const GoldenCase& c = GetParam();
  std::vector<state::TovraServer> servers = import_fixture(c.input);
  ASSERT_FALSE(servers.empty());
  // Points into the servers vector, which therefore must not change for the rest of the test.
  const state::TovraServer* server = &servers.front();
  if (c.selected_tag) {
    server = nullptr;
    for (const state::TovraServer& s : servers) {
      // There is no break, so if two servers carried the tag the last one would be used.
      if (s.tag == c.selected_tag) server = &s;
    }
    ASSERT_NE(server, nullptr) << c.selected_tag;
  }
  state::TovraSettings settings = state::default_settings();
  c.settings(settings);

  Result<json::Value> doc = build_sing_box_config(*server, state::server_raw_tree(*server), settings, kConfigDir, server->address, std::nullopt,
                                                  test::kClashApiSecret);
  ASSERT_TRUE(doc) << doc.error().message;

  const json::Value actual = normalized(*doc);
  Result<json::Value> golden = json::parse(test::read_all(kFixtures / c.golden));
  ASSERT_TRUE(golden) << c.golden << ": " << golden.error().message;
  // Both sides are parsed values, so the layout of the golden file does not matter. The message
  // prints the whole actual document, from which a golden file can be updated after a look at the
  // difference.
  EXPECT_EQ(actual, *golden) << c.golden << " differs; the build gave:\n" << json::to_indented(actual);

  // Skipping comes after the comparison, so a difference from the golden file is still reported on
  // a machine without sing-box.
  TOVRA_SKIP_WITHOUT_SING_BOX();
  // Only a configuration with endpoints needs the WireGuard build tag, so the program is asked for
  // its version in that case alone.
  if (doc->get("endpoints") && !sing_box_has_wireguard()) {
    GTEST_SKIP() << "the configured sing-box was built without with_wireguard, so it refuses every WireGuard "
                    "endpoint; this configuration needs a sing-box with WireGuard to be checked";
  }
  EXPECT_TRUE(test::sing_box_accepts(*doc));
}

// Together the rows cover a proxy with a LAN listener, plain defaults, an endpoint and a provider
// document with a chosen server.
const GoldenCase kGoldenCases[] = {
    {"VlessRealityProxy", "vless_reality_link.txt", nullptr,
     [](state::TovraSettings& s) {
       s.connection_mode = "proxy";
       s.proxy_port = 2080;
       s.allow_lan = true;
       s.socks_auth_required = true;
       s.socks_username = " lan-user ";
       s.socks_password = "lan pass phrase";
       s.mux_enabled = true;  // the VLESS flow takes none
       s.log_level = "warn";
     },
     "sing_box_vless_reality_proxy.json"},
    {"VlessRealityTun", "vless_reality_link.txt", nullptr, [](state::TovraSettings&) {},
     "sing_box_vless_reality_tun.json"},
    {"WireGuardTun", "wireguard.conf", nullptr,
     [](state::TovraSettings& s) {
       s.mux_enabled = true;  // an endpoint takes none
       s.ip_family = "ipv4_only";
       // Inside the accepted range of 1280 to 9000, so it must arrive unchanged.
       s.tun_mtu = 1420;
     },
     "sing_box_wireguard.json"},
    {"ProviderGroups", "provider_sing_box.json", "NL-2",
     [](state::TovraSettings& s) {
       s.mux_enabled = true;
       s.mux_concurrency = 4;
       s.bypass_lan = true;
     },
     "sing_box_provider_groups.json"},
};

// Takes the row's name as the suffix of the test, for example
// Golden/SingBoxGoldenTest.MatchesGoldenAndPassesTheCoreCheck/WireGuardTun, so one case can be
// picked with a filter.
INSTANTIATE_TEST_SUITE_P(Golden, SingBoxGoldenTest, testing::ValuesIn(kGoldenCases),
                         [](const testing::TestParamInfo<GoldenCase>& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace tovra::coreconfig
