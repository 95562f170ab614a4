#include "desktop/coreconfig/route_block.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/coreconfig/route_test_support.h"

namespace tovra::coreconfig {
namespace {

using test::J;
using test::quiet_route_settings;
using test::rule_set_tags;
using test::server_at;

const json::Array& rules_of(const RouteBlock& b) { return b.route.get("rules")->as_array(); }

TEST(RouteBlock, QuietSettingsGiveServerBypassAndUdpRuleOnly) {
  const RouteBlock b = build_route_block(server_at(" Edge.Example.COM. "), quiet_route_settings(), "proxy",
                                         nullptr, std::nullopt);
  EXPECT_EQ(b.route, J(R"({
    "auto_detect_interface": true,
    "default_domain_resolver": "dns-remote",
    "final": "proxy",
    "rules": [
      {"domain": ["edge.example.com"], "action": "route", "outbound": "direct"},
      {"network": "udp", "port": 443, "action": "route", "outbound": "direct"}
    ]})"));
  EXPECT_TRUE(b.rule_sets.empty());
}

TEST(RouteBlock, ServerBypassByAddressForm) {
  struct Case {
    const char* address;
    const char* bypass;  // expected first rule, or nullptr for none
  } cases[] = {
      {"203.0.113.7", R"({"ip_cidr": ["203.0.113.7/32"], "action": "route", "outbound": "direct"})"},
      {"[2001:DB8:0:0:0:0:0:1]", R"({"ip_cidr": ["2001:db8::1/128"], "action": "route", "outbound": "direct"})"},
      {"2001:db8::1", R"({"ip_cidr": ["2001:db8::1/128"], "action": "route", "outbound": "direct"})"},
      // Leading zeros make it a name, not an address.
      {"010.0.0.1", R"({"domain": ["010.0.0.1"], "action": "route", "outbound": "direct"})"},
      {"vpn.example.net", R"({"domain": ["vpn.example.net"], "action": "route", "outbound": "direct"})"},
      {"", nullptr},
      {"  ", nullptr},
      {"bad host.example", nullptr},
      {"bad\xC2\xA0host.example", nullptr},  // no-break space
      {"a/b.example", nullptr},
      {"a\\b.example", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const RouteBlock b = build_route_block(server_at(c.address), quiet_route_settings(), "proxy", nullptr,
                                           std::nullopt);
    const json::Array& rules = rules_of(b);
    if (c.bypass) {
      ASSERT_EQ(rules.size(), 2u);
      EXPECT_EQ(rules[0], J(c.bypass));
    } else {
      ASSERT_EQ(rules.size(), 1u);
      EXPECT_EQ(rules[0], J(R"({"network": "udp", "port": 443, "action": "route", "outbound": "direct"})"));
    }
  }
}

TEST(RouteBlock, HostCidr) {
  struct Case {
    const char* text;
    std::optional<std::string> cidr;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1/32"},
      {"0.0.0.0", "0.0.0.0/32"},
      {"::1", "::1/128"},
      {"FE80:0000::0001", "fe80::1/128"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1/128"},
      {"::ffff:192.0.2.1", "::ffff:c000:201/128"},
      {"[::1]", std::nullopt},
      {" ::1", std::nullopt},
      {"192.0.2.1 ", std::nullopt},
      {"192.0.2.256", std::nullopt},
      {"1.2.3", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"example.com", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(host_cidr(c.text), c.cidr);
  }
}

TEST(RouteBlock, EveryStepInOrder) {
  state::TovraSettings s = quiet_route_settings();
  s.sniffing = true;
  s.tls_fragment_enabled = true;
  s.dns_hijack = true;
  s.app_rules = {
      {"Blocked", "C:\\Apps\\blocked.exe", "block", std::nullopt},
      {"Tunnelled", "C:\\Apps\\tunnel.exe", "proxy", std::nullopt},
      {"Store app", "appx://Some.App", "proxy", std::nullopt},
      {"Blank", " \t", "proxy", std::nullopt},
      {"Other", " C:\\Apps\\other.exe", "bypass", std::nullopt},
  };
  s.block_quic = true;
  s.xudp_action = "proxy";
  s.block_ads = true;
  s.routing_profile = "ads_block";  // together with block_ads: still once
  s.premium_route_rules = {J(R"({"type": "field", "domain": ["full:premium.example"], "outboundTag": "direct"})")};
  s.bypass_lan = true;

  const RouteBlock b = build_route_block(server_at("198.51.100.4"), s, "sel", nullptr, std::nullopt);
  EXPECT_EQ(b.route.get("rules") ? *b.route.get("rules") : json::Value(), J(R"([
    {"action": "sniff"},
    {"action": "route-options", "tls_fragment": true},
    {"ip_cidr": ["198.51.100.4/32"], "action": "route", "outbound": "direct"},
    {"protocol": "dns", "action": "hijack-dns"},
    {"network": "udp", "port": 53, "action": "hijack-dns"},
    {"network": "tcp", "port": 53, "action": "hijack-dns"},
    {"process_path": ["C:\\Apps\\blocked.exe"], "action": "reject"},
    {"process_path": ["C:\\Apps\\tunnel.exe"], "action": "route", "outbound": "sel"},
    {"process_path": [" C:\\Apps\\other.exe"], "action": "route", "outbound": "direct"},
    {"network": "udp", "port": 443, "action": "reject"},
    {"network": "udp", "port": 443, "action": "route", "outbound": "sel"},
    {"rule_set": ["geosite-category-ads-all"], "action": "reject"},
    {"domain": ["premium.example"], "action": "route", "outbound": "direct"},
    {"ip_is_private": true, "action": "route", "outbound": "direct"},
    {"domain_suffix": ["local", "localhost", "lan"], "action": "route", "outbound": "direct"}
  ])"));
  EXPECT_EQ(rule_set_tags(b.rule_sets), std::vector<std::string>{"geosite-category-ads-all"});
  EXPECT_EQ(*b.route.get_string("final"), "sel");
}

TEST(RouteBlock, XudpAction) {
  struct Case {
    const char* action;
    const char* rule;  // nullptr: no UDP 443 rule
  } cases[] = {
      {"proxy", R"({"network": "udp", "port": 443, "action": "route", "outbound": "p"})"},
      {"reject", R"({"network": "udp", "port": 443, "action": "reject"})"},
      {"direct", R"({"network": "udp", "port": 443, "action": "route", "outbound": "direct"})"},
      {"Proxy", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    state::TovraSettings s = quiet_route_settings();
    s.xudp_action = c.action;
    const RouteBlock b = build_route_block(server_at(""), s, "p", nullptr, std::nullopt);
    if (c.rule) {
      EXPECT_EQ(b.route.get("rules") ? *b.route.get("rules") : json::Value(), json::Value(json::Array{J(c.rule)}));
    } else {
      EXPECT_TRUE(rules_of(b).empty());
    }
  }
}

TEST(RouteBlock, RoutingProfiles) {
  struct Case {
    const char* profile;
    std::vector<const char*> rules;  // after the server bypass and the UDP rule
    std::vector<std::string> rule_sets;
  } cases[] = {
      {"ru_direct",
       {R"({"domain_suffix": ["ru", "su", "xn--p1ai", "2ip.ru", "2ip.io", "2ip.ua", "2ip.me", "2ip.kz", "2ip.su",
            "reg.ru", "yandex.ru", "ya.ru", "vk.com", "vk.ru", "mail.ru", "gosuslugi.ru", "sberbank.ru",
            "tbank.ru", "vtb.ru"], "action": "route", "outbound": "direct"})",
        R"({"rule_set": ["legiz-ru-bundle", "legiz-rknasnblock"], "action": "route", "outbound": "P"})",
        R"({"rule_set": ["roscomvpn-geosite-category-ru", "roscomvpn-geoip-whitelist", "roscomvpn-geoip-direct",
            "geosite-category-ru", "geoip-ru"], "action": "route", "outbound": "direct"})"},
       {"legiz-ru-bundle", "legiz-rknasnblock", "roscomvpn-geosite-category-ru", "roscomvpn-geoip-whitelist",
        "roscomvpn-geoip-direct", "geosite-category-ru", "geoip-ru"}},
      {"streaming",
       {R"({"rule_set": ["geosite-netflix", "geosite-disney", "geosite-youtube"], "action": "route", "outbound": "P"})"},
       {"geosite-netflix", "geosite-disney", "geosite-youtube"}},
      {"ads_block", {R"({"rule_set": ["geosite-category-ads-all"], "action": "reject"})"}, {"geosite-category-ads-all"}},
      {"global", {}, {}},
      {"balanced", {}, {}},
      {"provider", {}, {}},
      {"provider_custom", {}, {}},
      {"RU_DIRECT", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    state::TovraSettings s = quiet_route_settings();
    s.routing_profile = c.profile;
    const RouteBlock b = build_route_block(server_at("h.example"), s, "P", nullptr, std::nullopt);
    json::Array expected{J(R"({"domain": ["h.example"], "action": "route", "outbound": "direct"})"),
                         J(R"({"network": "udp", "port": 443, "action": "route", "outbound": "direct"})")};
    for (const char* r : c.rules) expected.push_back(J(r));
    EXPECT_EQ(*b.route.get("rules"), json::Value(expected));
    EXPECT_EQ(rule_set_tags(b.rule_sets), c.rule_sets);
  }
  EXPECT_EQ(ru_direct_domain_suffixes().as_array().size(), 19u);
}

TEST(RouteBlock, BuiltinRuleSetsAreRemoteWithTheirFileNames) {
  state::TovraSettings s = quiet_route_settings();
  s.routing_profile = "ru_direct";
  s.block_ads = true;
  const RouteBlock b = build_route_block(server_at(""), s, "proxy", nullptr, std::nullopt);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"geosite-category-ads-all", "/geosite-category-ads-all.srs"},
      {"legiz-ru-bundle", "/ru-bundle.srs"},
      {"legiz-rknasnblock", "/rknasnblock.srs"},
      {"roscomvpn-geosite-category-ru", "/category-ru.srs"},
      {"roscomvpn-geoip-whitelist", "/whitelist.srs"},
      {"roscomvpn-geoip-direct", "/direct.srs"},
      {"geosite-category-ru", "/geosite-category-ru.srs"},
      {"geoip-ru", "/geoip-ru.srs"},
  };
  ASSERT_EQ(b.rule_sets.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].first);
    const json::Value& e = b.rule_sets[i];
    EXPECT_EQ(*e.get_string("tag"), files[i].first);
    EXPECT_EQ(*e.get_string("type"), "remote");
    EXPECT_EQ(*e.get_string("format"), "binary");
    EXPECT_EQ(*e.get_string("download_detour"), "direct");
    const std::string& url = *e.get_string("url");
    EXPECT_TRUE(url.starts_with("https://")) << url;
    EXPECT_TRUE(url.ends_with(files[i].second)) << url;
  }
}

TEST(RouteBlock, FinalFollowsSelectedAppsMode) {
  struct Case {
    const char* apps_mode;
    std::vector<state::AppRule> rules;
    const char* final_tag;
  } cases[] = {
      {"vpn_selected", {{"Store", "appx://Some.App", "proxy", std::nullopt}}, "direct"},
      {"vpn_selected", {{"Blank", "", "proxy", std::nullopt}}, "direct"},
      {"vpn_selected", {}, "sel"},
      {"bypass_selected", {{"App", "C:\\a.exe", "bypass", std::nullopt}}, "sel"},
      {"VPN_SELECTED", {{"App", "C:\\a.exe", "proxy", std::nullopt}}, "sel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.apps_mode);
    state::TovraSettings s = quiet_route_settings();
    s.apps_mode = c.apps_mode;
    s.app_rules = c.rules;
    const RouteBlock b = build_route_block(server_at(""), s, "sel", nullptr, std::nullopt);
    EXPECT_EQ(*b.route.get_string("final"), c.final_tag);
  }
}

// The provider's route object as servers store it: Xray keys beside the rules.
json::Value provider_route_object() {
  return J(R"({
    "domainStrategy": "IPIfNonMatch", "domainMatcher": "hybrid", "balancers": [{"tag": "b"}],
    "observatory": {}, "stats": {}, "api": {}, "final": "old", "rules": [
      {"type": "field", "ip": ["geoip:private"], "outboundTag": "direct"},
      {"type": "field", "domain": ["geosite:netflix"], "balancerTag": "b"}
    ],
    "override_android_vpn": true
  })");
}

TEST(RouteBlock, ActiveProviderRoutingStartsFromProviderObject) {
  state::TovraServer server = server_at("");
  server.provider_route = provider_route_object();
  state::TovraSettings s = quiet_route_settings();
  s.provider_route = true;
  s.routing_profile = "provider_custom";
  s.bypass_lan = true;
  s.premium_route_rules = {J(R"({"domain": ["geosite:youtube"], "outboundTag": "proxy"})"), J("7")};

  const RouteBlock b = build_route_block(server, s, "proxy", nullptr, std::nullopt);
  EXPECT_EQ(b.route, J(R"({
    "auto_detect_interface": true, "default_domain_resolver": "dns-remote", "final": "proxy",
    "rules": [
      {"network": "udp", "port": 443, "action": "route", "outbound": "direct"},
      {"rule_set": ["geosite-youtube"], "action": "route", "outbound": "proxy"},
      7,
      {"ip_is_private": true, "action": "route", "outbound": "direct"},
      {"domain_suffix": ["local", "localhost", "lan"], "action": "route", "outbound": "direct"},
      {"ip_is_private": true, "action": "route", "outbound": "direct"},
      {"rule_set": ["geosite-netflix"], "action": "route", "outbound": "proxy"}
    ]})"));
  EXPECT_EQ(rule_set_tags(b.rule_sets), (std::vector<std::string>{"geosite-youtube", "geosite-netflix"}));
}

TEST(RouteBlock, InactiveProviderRoutingIgnoresProviderObject) {
  struct Case {
    bool provider_route;
    const char* profile;
    bool object;
  } cases[] = {
      {true, "global", true},
      {false, "provider", true},
      {true, "Provider", true},
      {true, "provider", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    state::TovraServer server = server_at("");
    server.provider_route = c.object ? provider_route_object() : J(R"(["not", "an", "object"])");
    state::TovraSettings s = quiet_route_settings();
    s.provider_route = c.provider_route;
    s.routing_profile = c.profile;
    s.premium_route_rules = {J(R"({"domain": ["keyword:ads"], "outboundTag": "block"})")};
    const RouteBlock b = build_route_block(server, s, "proxy", nullptr, std::nullopt);
    EXPECT_EQ(b.route, J(R"({
      "auto_detect_interface": true, "default_domain_resolver": "dns-remote", "final": "proxy",
      "rules": [
        {"network": "udp", "port": 443, "action": "route", "outbound": "direct"},
        {"domain_keyword": ["ads"], "action": "route", "outbound": "block"}
      ]})"));
  }
}

TEST(RouteBlock, RefusedProviderRulesLeaveNoRuleAndNoRuleSet) {
  state::TovraSettings s = quiet_route_settings();
  s.premium_route_rules = {
      J(R"({"domain": ["geosite:netflix", "geosite:../../secret"], "outboundTag": "proxy"})"),
      J(R"({"ip": ["192.0.2.1"], "outboundTag": "direct"})"),
      J(R"({"geoip": ["ru"], "outboundTag": "direct"})"),
  };
  const RouteBlock b = build_route_block(server_at(""), s, "proxy", nullptr, std::nullopt);
  EXPECT_EQ(*b.route.get("rules"), J(R"([
    {"network": "udp", "port": 443, "action": "route", "outbound": "direct"},
    {"rule_set": ["geoip-ru"], "action": "route", "outbound": "direct"}
  ])"));
  EXPECT_EQ(rule_set_tags(b.rule_sets), std::vector<std::string>{"geoip-ru"});
}

}  // namespace
}  // namespace tovra::coreconfig
