// The sing-box configuration in front of a sidecar: the hop (VLESS to Xray,
// SOCKS5 to Hysteria) with the hop's credentials, the sidecar's direct exit by
// its file name and by the copy it runs from, the bootstrap DNS rule for the
// real server's names in TUN mode, the addresses those names had before the
// start kept out of the tunnel's routes, and sing-box's own check.

#include <gtest/gtest.h>

#include <filesystem>

#include <string>
#include <vector>

#include "common/net/ip_address.h"
#include "common/text/path_text.h"
#include "desktop/coreconfig/chained_config.h"
#include "desktop/coreconfig/messages.h"
#include "tests/coreconfig/checked_files.h"
#include "tests/coreconfig/clash_api_secret.h"
#include "tests/coreconfig/core_check.h"
#include "tests/coreconfig/golden.h"
#include "tests/coreconfig/route_test_support.h"
#include "tests/coreconfig/sidecar_test_support.h"
#include "tests/support/records.h"

namespace tovra::coreconfig {
namespace {

using json::Value;
using test::J;

const LoopbackSocksAuth& kAuth = test::kHopAuth;
constexpr std::uint16_t kSidecarPort = 20808;

state::TovraServer from_link(const std::string& link) { return test::server_from_link(link); }

state::TovraSettings settings_in(const std::string& mode) {
  state::TovraSettings s = state::default_settings();
  s.connection_mode = mode;
  return s;
}

SidecarHop xray_hop(std::string process_path = {}) {
  return {HopProtocol::vless, kSidecarPort, kAuth, "xray.exe", std::move(process_path)};
}
const SidecarHop kHysteriaHop{HopProtocol::socks5, kSidecarPort, kAuth, "hysteria.exe"};

Result<Value> chained(const state::TovraServer& server, const state::TovraSettings& settings,
                      const SidecarHop& hop = xray_hop()) {
  return build_chained_sing_box_config(server, server.raw.parse(), settings, "/tmp/tovra-config", hop, std::nullopt,
                                       test::kClashApiSecret);
}

Value built(const state::TovraServer& server, const state::TovraSettings& settings,
            const SidecarHop& hop = xray_hop()) {
  auto r = chained(server, settings, hop);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : Value();
}

// The control API secret (the program's is made once per process at random)
// and the cache path (joined the OS's way) replaced by fixed texts, so one
// golden file serves every build.
Value without_secret(Value config) {
  Value* experimental = config.as_object().find("experimental");
  Value* api = experimental != nullptr ? experimental->as_object().find("clash_api") : nullptr;
  if (api != nullptr && api->is_object() && api->as_object().contains("secret")) {
    api->as_object().set("secret", "(per-process secret)");
  }
  Value* cache = experimental != nullptr ? experimental->as_object().find("cache_file") : nullptr;
  if (cache != nullptr && cache->is_object()) {
    EXPECT_EQ(*cache->get("path"),
              Value(*text::path_text(std::filesystem::path("/tmp/tovra-config") / "sing-box-cache.db")));
    cache->as_object().set("path", "CONFIG_DIR/sing-box-cache.db");
  }
  return config;
}

const json::Array& rules_of(const Value& config, const char* section) {
  static const json::Array none;
  const Value* rules = config.get(section) != nullptr ? config.get(section)->get("rules") : nullptr;
  return rules != nullptr && rules->is_array() ? rules->as_array() : none;
}

const Value kProcessRule = J(R"({"action": "route", "outbound": "direct", "process_name": ["xray.exe"]})");

// An XHTTP server whose downloads go to another host; the name written with
// capitals and a trailing dot.
constexpr const char* kXhttpLink =
    "vless://b831381d-6324-4d53-ad4f-8cda48b30811@Edge.Example.com.:443?type=xhttp&security=tls"
    "&sni=edge.example.com&path=%2Fxh&extra=%7B%22downloadSettings%22%3A%7B%22address%22%3A%22DL.example.com%22%7D%7D"
    "#Edge";

TEST(ChainedConfig, AnXhttpServerInTunModeGivesTheGoldenDocument) {
  const Value config = built(from_link(kXhttpLink), settings_in("tun"));
  EXPECT_TRUE(test::matches_golden(without_secret(config), "chained_sing_box_tun.json"));
}

const Value* proxy_outbound(const Value& config) {
  for (const Value& o : config.get("outbounds")->as_array()) {
    if (const std::string* tag = o.get_string("tag"); tag && *tag == "proxy") return &o;
  }
  return nullptr;
}

// Xray's hop is VLESS with its UDP inside the stream, Hysteria's SOCKS5, each
// with the hop's secret; sing-box's own multiplexing, which neither sidecar
// speaks, stays off the hop even when the settings ask for it.
TEST(ChainedConfig, TheHopCarriesTheSidecarsProtocolAndTheHopsSecret) {
  state::TovraSettings mux = settings_in("proxy");
  mux.mux_enabled = true;
  const struct {
    const char* what;
    SidecarHop hop;
    Value expected;
  } cases[] = {
      {"Xray", xray_hop(),
       J(R"({"type": "vless", "server": "127.0.0.1", "server_port": 20808, "tag": "proxy",
             "uuid": "01234567-89ab-4cde-8f01-23456789abcd", "packet_encoding": "xudp"})")},
      {"Hysteria", kHysteriaHop,
       J(R"({"type": "socks", "server": "127.0.0.1", "server_port": 20808, "tag": "proxy", "version": "5",
             "username": "0123456789abcdef0123456789abcdef", "password": "fedcba9876543210fedcba9876543210"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const state::TovraSettings& settings : {settings_in("tun"), mux}) {
      const Value config = built(from_link(kXhttpLink), settings, c.hop);
      const Value* proxy = proxy_outbound(config);
      ASSERT_NE(proxy, nullptr) << json::to_indented(config);
      EXPECT_EQ(*proxy, c.expected);
    }
  }
}

// sing-box knows a connection's process by the path the system shows for
// it: a sidecar run from its sealed copy is not named by its file name.
TEST(ChainedConfig, TheSidecarsCopyIsSentDirectlyBesideItsFileName) {
  const Value config = built(from_link(kXhttpLink), settings_in("tun"), xray_hop("/memfd:tovra-xray (deleted)"));
  const json::Array& rules = rules_of(config, "route");
  ASSERT_GE(rules.size(), 2u);
  EXPECT_EQ(rules[0], kProcessRule);
  EXPECT_EQ(rules[1], J(R"x({"action": "route", "outbound": "direct", "process_path": ["/memfd:tovra-xray (deleted)"]})x"));
}

const Value* tun_exclusions(const Value& config) {
  for (const Value& in : config.get("inbounds")->as_array()) {
    if (const std::string* type = in.get_string("type"); type && *type == "tun") return in.get("route_exclude_address");
  }
  return nullptr;
}

net::IpAddress ip(const char* text) { return *net::parse_ip_address(text); }

// The addresses the sidecar's server names had before the start stay out of
// the tunnel's routes in TUN mode, beside a server's own IP literal and each
// once (IPv4-mapped ones as IPv4), so the sidecar's packets to its server
// never reach sing-box's process look-up; Proxy mode has no tunnel.
TEST(ChainedConfig, TheSidecarServersLookedUpAddressesStayOutOfTheTunnelsRoutes) {
  SidecarHop hop = xray_hop("/memfd:tovra-xray (deleted)");
  hop.server_addresses = {ip("203.0.113.7"), ip("2001:db8::7"), ip("::ffff:203.0.113.8"), ip("203.0.113.8")};
  const struct {
    const char* what;
    const char* link;
    Value excluded;
  } cases[] = {
      {"by name", kXhttpLink, J(R"(["203.0.113.7/32", "2001:db8::7/128", "203.0.113.8/32"])")},
      {"by address, its downloads by name",
       "vless://b831381d-6324-4d53-ad4f-8cda48b30811@203.0.113.7:443?type=xhttp&security=tls&sni=edge.example.com"
       "&path=%2Fxh&extra=%7B%22downloadSettings%22%3A%7B%22address%22%3A%22DL.example.com%22%7D%7D#Edge",
       J(R"(["203.0.113.7/32", "2001:db8::7/128", "203.0.113.8/32"])")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Value config = built(from_link(c.link), settings_in("tun"), hop);
    ASSERT_NE(tun_exclusions(config), nullptr) << json::to_indented(config);
    EXPECT_EQ(*tun_exclusions(config), c.excluded);
    EXPECT_EQ(rules_of(config, "route")[1],
              J(R"x({"action": "route", "outbound": "direct", "process_path": ["/memfd:tovra-xray (deleted)"]})x"))
        << "the process rule stays for what the sidecar resolves differently later";
  }
  const Value proxy = built(from_link(kXhttpLink), settings_in("proxy"), hop);
  EXPECT_EQ(json::to_compact(proxy).find("route_exclude_address"), std::string::npos);
}

TEST(ChainedConfig, TheSidecarLeavesDirectlyInBothModesAndResolvesThroughTheBootstrapInTun) {
  const state::TovraServer server = from_link(kXhttpLink);
  const Value tun = built(server, settings_in("tun"));
  ASSERT_FALSE(rules_of(tun, "route").empty());
  EXPECT_EQ(rules_of(tun, "route").front(), kProcessRule);
  EXPECT_EQ(rules_of(tun, "route")[1], J(R"({"action": "sniff"})")) << "no path rule for a sidecar run from its file";
  ASSERT_FALSE(rules_of(tun, "dns").empty());
  EXPECT_EQ(rules_of(tun, "dns").front(),
            J(R"({"domain": ["dl.example.com", "edge.example.com"], "server": "dns-bootstrap"})"));

  const Value proxy = built(server, settings_in("proxy"), kHysteriaHop);
  EXPECT_EQ(rules_of(proxy, "route").front(),
            J(R"({"action": "route", "outbound": "direct", "process_name": ["hysteria.exe"]})"));
  for (const Value& rule : rules_of(proxy, "dns")) {
    EXPECT_EQ(rule.get("domain"), nullptr) << "no bootstrap rule in proxy mode: " << json::to_compact(rule);
  }
}

TEST(ChainedConfig, AServerGivenByAddressAddsNoDnsRule) {
  const state::TovraServer by_ip = from_link("trojan://pw@203.0.113.7:443?security=tls&sni=t.example.com#IP");
  const Value config = built(by_ip, settings_in("tun"));
  EXPECT_EQ(rules_of(config, "route").front(), kProcessRule);
  for (const Value& rule : rules_of(config, "dns")) EXPECT_NE(*rule.get("server"), Value("dns-bootstrap"))
      << json::to_compact(rule);
}

TEST(ChainedConfig, ProviderXrayOutboundsNameTheirServers) {
  state::TovraServer s = from_link("vless://u@203.0.113.9:443?security=tls&sni=a.example.com#P");
  test::set_raw_member(s, "_xray_root", J(R"({"outbounds": [
      {"protocol": "vless", "settings": {"vnext": [{"address": " Vnext.Example.com ", "port": 443},
                                                   {"address": 5, "server": "ignored.example.com"},
                                                   {"server": "server-key.example.com"}]}},
      {"protocol": "trojan", "settings": {"servers": [{"address": "vnext.example.com."}]}},
      {"protocol": "socks", "settings": {"address": "flat.example.com"},
       "streamSettings": {"xhttpSettings": {"extra": {"downloadSettings": {"address": "extra-dl.example.com"}},
                                            "downloadSettings": {"address": "shadowed.example.com"}},
                          "splithttpSettings": {"downloadSettings": {"address": "split-dl.example.com"}}}},
      {"protocol": "wireguard", "settings": {"address": "wg.example.com"}},
      {"protocol": "freedom", "settings": {"address": "free.example.com"}},
      {"protocol": "VLESS", "settings": {"address": "caps.example.com"}},
      {"protocol": "http", "settings": {"servers": [{"address": "10.0.0.1"}, {"address": "bad_name.example.com"}]}}]})"));
  const Value config = built(s, settings_in("tun"));
  EXPECT_EQ(rules_of(config, "dns").front(), J(R"({"server": "dns-bootstrap", "domain": [
      "extra-dl.example.com", "flat.example.com", "server-key.example.com", "split-dl.example.com",
      "vnext.example.com"]})"));
}

TEST(ChainedConfig, CollectsOnlyValidHostNamesOnce) {
  const struct {
    const char* text;
    const char* collected;  // nullptr: skipped
  } cases[] = {
      {" Host.Example.COM.. ", "host.example.com"},
      {"host.example.com", "host.example.com"},
      {"192.0.2.1", nullptr},
      {"2001:db8::1", nullptr},
      {"[2001:db8::1]", nullptr},
      {"-bad.example.com", nullptr},
      {"", nullptr},
      {"under_score.example.com", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SidecarHostSet hosts;
    collect_sidecar_host(hosts, c.text);
    EXPECT_EQ(hosts, c.collected ? SidecarHostSet{c.collected} : SidecarHostSet{});
  }
}

TEST(ChainedConfig, PassesEngineAndBuilderRefusalsOnAndRefusesAHopWithoutCredentials) {
  state::TovraSettings fake_dns = settings_in("proxy");
  fake_dns.fake_dns = true;
  // The engine's refusal comes from the checks every run makes before the
  // builders, which take them as given.
  const state::TovraServer xhttp = from_link(kXhttpLink);
  auto r = test::checked_connection_files(xhttp, fake_dns, ConnectionInputs{.config_dir = "/tmp/tovra-config",
                                                                            .sidecar_port = kSidecarPort,
                                                                            .socks_auth = kAuth,
                                                                            .clash_api_secret = test::kClashApiSecret,
                                                                            .program_suffix = ".exe",
                                                                            .rule_set_folder = {}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "FakeDNS requires TUN mode");

  // Each hop refuses to go without the secret its protocol sends.
  const struct {
    SidecarHop hop;
    std::string_view refusal;
  } no_secret[] = {
      {{HopProtocol::vless, kSidecarPort, LoopbackSocksAuth{kAuth.username, kAuth.password}, "xray.exe"},
       msg::kLoopbackVlessIdInvalid},
      {{HopProtocol::vless, kSidecarPort, LoopbackSocksAuth{kAuth.username, kAuth.password, "not-a-uuid"}, "xray.exe"},
       msg::kLoopbackVlessIdInvalid},
      {{HopProtocol::socks5, kSidecarPort, LoopbackSocksAuth{"", "", kAuth.vless_id}, "hysteria.exe"},
       msg::kLoopbackSocksAuthInvalid},
  };
  for (const auto& c : no_secret) {
    auto refused = chained(xhttp, settings_in("tun"), c.hop);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, c.refusal);
  }
}

TEST(ChainedCore, SingBoxAcceptsTheChainedDocuments) {
  TOVRA_SKIP_WITHOUT_SING_BOX();
  const state::TovraServer server = from_link(kXhttpLink);
  for (const char* mode : {"tun", "proxy"}) {
    SCOPED_TRACE(mode);
    EXPECT_TRUE(test::sing_box_accepts(built(server, settings_in(mode))));
    EXPECT_TRUE(test::sing_box_accepts(built(server, settings_in(mode), xray_hop("/memfd:tovra-xray (deleted)"))));
    EXPECT_TRUE(test::sing_box_accepts(built(server, settings_in(mode), kHysteriaHop)));
    SidecarHop resolved = kHysteriaHop;
    resolved.server_addresses = {ip("203.0.113.7"), ip("2001:db8::7")};
    EXPECT_TRUE(test::sing_box_accepts(built(server, settings_in(mode), resolved)));
  }
}

}  // namespace
}  // namespace tovra::coreconfig
