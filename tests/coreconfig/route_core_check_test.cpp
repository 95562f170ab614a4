// Route objects and rule-set lists of the builders, put into a small whole
// sing-box document, must pass the real sing-box's check.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/coreconfig/final_rewrite.h"
#include "desktop/coreconfig/route_block.h"
#include "tests/coreconfig/core_check.h"
#include "tests/coreconfig/route_test_support.h"
#include "tests/support/temp_dir.h"

namespace tovra::coreconfig {
namespace {

using test::J;

// A mixed listener on 127.0.0.1, "direct" and a SOCKS "proxy", the remote
// resolver the route names, and the route with its rule sets.
json::Value document_with(const RouteBlock& block, json::Array extra_rule_sets = {}) {
  json::Value doc = J(R"({
    "log": {"level": "error"},
    "dns": {"servers": [{"type": "udp", "tag": "dns-remote", "server": "1.1.1.1"}]},
    "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": 20808}],
    "outbounds": [
      {"type": "direct", "tag": "direct"},
      {"type": "socks", "tag": "proxy", "server": "127.0.0.1", "server_port": 1080}
    ]})");
  json::Value route = block.route;
  json::Array sets = std::move(extra_rule_sets);
  sets.insert(sets.end(), block.rule_sets.begin(), block.rule_sets.end());
  sets = dedupe_rule_sets_by_tag(std::move(sets));
  if (!sets.empty()) route.as_object().set("rule_set", std::move(sets));
  doc.as_object().set("route", std::move(route));
  return doc;
}

// A real binary rule set made by sing-box itself.
void compile_rule_set(const test::TempDir& work, const std::filesystem::path& out, const char* source) {
  const auto src = work / "source.json";
  test::write_all(src, source);
  const test::CommandOutcome r = test::run_shell(test::shell_quote(test::kSingBoxPath) + " rule-set compile --output " +
                                                     test::shell_quote(out.string()) + " " +
                                                     test::shell_quote(src.string()),
                                                 work);
  ASSERT_TRUE(r.succeeded) << r.output;
}

bool has_entry(const json::Array& sets, const char* tag, const char* type) {
  for (const json::Value& e : sets) {
    const std::string* t = e.get_string("tag");
    const std::string* k = e.get_string("type");
    if (t && *t == tag && k && *k == type) return true;
  }
  return false;
}

TEST(RouteCoreCheck, EveryStepWithLocalRemoteAndInlineRuleSets) {
  TOVRA_SKIP_WITHOUT_SING_BOX();
  test::TempDir work;
  test::TempDir folder;
  compile_rule_set(work, folder / "geoip-ru.srs", R"({"version": 2, "rules": [{"ip_cidr": ["198.18.0.0/15"]}]})");
  compile_rule_set(work, folder / "geosite-category-ads-all.srs",
                   R"({"version": 2, "rules": [{"domain_suffix": ["ads.example"]}]})");

  state::TovraSettings s = test::quiet_route_settings();
  s.sniffing = true;
  s.tls_fragment_enabled = true;
  s.dns_hijack = true;
  s.app_rules = {{"Blocked", "C:\\Apps\\blocked.exe", "block", std::nullopt},
                 {"Tunnelled", "/usr/bin/curl", "proxy", std::nullopt},
                 {"Direct", "C:\\Apps\\direct.exe", "bypass", std::nullopt}};
  s.block_quic = true;
  s.xudp_action = "proxy";
  s.block_ads = true;
  s.routing_profile = "ru_direct";
  s.bypass_lan = true;
  s.premium_route_rules = {
      J(R"({"type": "field", "outboundTag": "direct",
            "domain": ["geosite:ru", "full:Gov.Example", "domain:corp.example", "keyword:bank", "regexp:^cdn[0-9]+\\.",
                       "geosite:private", "plain.example"]})"),
      J(R"({"type": "field", "outboundTag": "proxy", "ip": ["geoip:private", "geoip:ru", "10.0.0.0/8", "2001:db8::/32"]})"),
      J(R"({"type": "field", "outboundTag": "proxy", "geosite": ["netflix"], "geoip": ["us"]})"),
      J(R"({"type": "field", "outboundTag": "proxy", "rule_set": ["provider-inline"], "network": "tcp"})"),
      J(R"({"type": "logical", "mode": "or", "rules": [{"network": "udp"}, {"port": 8443}], "outboundTag": "direct"})"),
  };
  const json::Array provider_sets = convert_provider_rule_sets(J(R"([
    {"type": "inline", "tag": "provider-inline", "rules": [{"domain_suffix": ["provider.example"]}]}
  ])"));
  ASSERT_EQ(provider_sets.size(), 1u);

  const RouteBlock b = build_route_block(test::server_at("vpn.example.net"), s, "proxy", nullptr, folder.path());
  EXPECT_TRUE(has_entry(b.rule_sets, "geoip-ru", "local"));
  EXPECT_TRUE(has_entry(b.rule_sets, "geosite-category-ads-all", "local"));
  EXPECT_TRUE(has_entry(b.rule_sets, "geosite-netflix", "remote"));
  EXPECT_TRUE(has_entry(b.rule_sets, "legiz-ru-bundle", "remote"));
  EXPECT_TRUE(test::sing_box_accepts(document_with(b, provider_sets)));
}

TEST(RouteCoreCheck, ProfilesAndServerForms) {
  TOVRA_SKIP_WITHOUT_SING_BOX();
  struct Case {
    const char* profile;
    const char* address;
    const char* apps_mode;
  } cases[] = {
      {"global", "[2001:db8::10]", "bypass_selected"},
      {"streaming", "203.0.113.9", "vpn_selected"},
      {"ads_block", "edge.example.com", "bypass_selected"},
      {"balanced", "", "bypass_selected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    state::TovraSettings s = state::default_settings();
    s.routing_profile = c.profile;
    s.apps_mode = c.apps_mode;
    s.app_rules = {{"Store", "appx://Some.App", "proxy", std::nullopt},
                   {"App", "C:\\Apps\\app.exe", "proxy", std::nullopt}};
    const RouteBlock b = build_route_block(test::server_at(c.address), s, "proxy", nullptr, std::nullopt);
    EXPECT_TRUE(test::sing_box_accepts(document_with(b)));
  }
}

TEST(RouteCoreCheck, ActiveProviderRouting) {
  TOVRA_SKIP_WITHOUT_SING_BOX();
  state::TovraServer server = test::server_at("198.51.100.20");
  server.provider_route = J(R"({
    "domainStrategy": "IPIfNonMatch", "domainMatcher": "hybrid",
    "balancers": [{"tag": "auto", "selector": ["p-"]}], "observatory": {"subjectSelector": ["p-"]},
    "stats": {}, "api": {"tag": "api"}, "final": "somewhere",
    "rules": [
      {"type": "field", "ip": ["geoip:private"], "outboundTag": "direct"},
      {"type": "field", "domain": ["geosite:youtube", "keyword:video"], "balancerTag": "auto"},
      {"type": "field", "ip": ["192.0.2.1"], "outboundTag": "direct"},
      {"type": "field", "domain": ["geosite:../../escape"], "outboundTag": "direct"},
      {"type": "field", "network": "tcp", "outboundTag": "proxy"}
    ]})");
  state::TovraSettings s = state::default_settings();
  s.provider_route = true;
  s.routing_profile = "provider";
  const RouteBlock b = build_route_block(server, s, "proxy", nullptr, std::nullopt);
  // The bare-address rule and the escaping name are gone; the rest converted.
  const json::Array& rules = b.route.get("rules")->as_array();
  ASSERT_GE(rules.size(), 3u);
  EXPECT_EQ(rules[rules.size() - 3], J(R"({"ip_is_private": true, "outbound": "direct", "action": "route"})"));
  EXPECT_EQ(rules[rules.size() - 2], J(R"({"domain_keyword": ["video"], "rule_set": ["geosite-youtube"],
                                           "outbound": "proxy", "action": "route"})"));
  EXPECT_EQ(rules.back(), J(R"({"network": "tcp", "outbound": "proxy", "action": "route"})"));
  EXPECT_EQ(*b.route.get_string("final"), "proxy");
  EXPECT_TRUE(test::sing_box_accepts(document_with(b)));
}

// Xray rules in Xray's own words: one such rule used to make sing-box refuse
// the whole configuration.
TEST(RouteCoreCheck, XrayOnlyRuleKeysAreConvertedOrDropped) {
  TOVRA_SKIP_WITHOUT_SING_BOX();
  state::TovraServer server = test::server_at("198.51.100.20");
  server.provider_route = J(R"({"rules": [
      {"type": "field", "inboundTag": ["socks-in"], "domain": ["a.example"], "outboundTag": "direct"},
      {"type": "field", "port": "53,1000-2000", "sourcePort": "7000", "outboundTag": "direct"},
      {"type": "field", "source": ["10.0.0.0/8"], "balancerTag": ["auto"], "outboundTag": "proxy"},
      {"type": "field", "domain": ["b.example"], "balancer": {"tag": "x"}, "outboundTag": "proxy"}]})");
  state::TovraSettings s = state::default_settings();
  s.provider_route = true;
  s.routing_profile = "provider";
  const RouteBlock b = build_route_block(server, s, "proxy", nullptr, std::nullopt);
  EXPECT_TRUE(test::sing_box_accepts(document_with(b)));
}

}  // namespace
}  // namespace tovra::coreconfig
