#include "desktop/subscriptions/provider_profile.h"

#include <gtest/gtest.h>

#include <string>

#include "common/json/reader.h"
#include "common/json/value.h"

namespace tovra::subscriptions {
namespace {

using state::TovraSettings;

TovraSettings provider_routing_on() {
  TovraSettings s = state::default_settings();
  s.provider_route = true;
  s.routing_profile = "provider";
  return s;
}

json::Value rule(const char* text) { return *json::parse(text); }

constexpr const char* kFullProfile = R"({
  "notifyBeforeExpireDays": 45,
  "fragmentation": {"enabled": true, "mode": "tlshello", "packets": "50-100", "length": "5-9"},
  "doh": {"enabled": true, "server": "https://dns.provider.example/dns-query", "preResolve": true},
  "routingProfiles": {"enabled": true, "active": "ru", "profiles": [
    {"id": "other", "directGeoip": "xx"},
    {"id": "ru", "directGeoip": ["ru", 5], "directGeosite": [], "blockGeosite": ["category-ads-all"],
     "providerRules": ["example.org -> DIRECT", "keyword: tracker -> block", "bogus: x -> direct",
                       "ip: 10.0.0.0/8 -> elsewhere", "no arrow here", 7],
     "dnsProfile": "secure"}]},
  "dnsProfiles": {"active": "ignored", "presets": [
    {"id": "secure", "servers": [" https://a.dns.example/dns-query ", "", "not a dns"], "blockAds": false}]},
  "connectionStyle": "compact",
  "pingOnRefresh": true
})";

TEST(ProviderProfile, FullProfileWithProviderRouting) {
  TovraSettings s = provider_routing_on();
  apply_provider_profile_settings(s, kFullProfile);
  EXPECT_TRUE(s.subscription_expire_notify);
  EXPECT_EQ(s.subscription_expire_days, 30u);
  EXPECT_EQ(s.fragment_packets, "tlshello");
  EXPECT_EQ(s.fragment_length, "50-100");  // from "packets"
  EXPECT_EQ(s.fragment_interval, "5-9");   // from "length"
  EXPECT_FALSE(s.tls_fragment_enabled);
  EXPECT_TRUE(s.fake_dns);
  EXPECT_EQ(s.routing_profile, "provider_custom");
  EXPECT_TRUE(s.provider_route);
  EXPECT_TRUE(s.block_ads);  // blockGeosite holds category-ads-all
  const std::vector<json::Value> rules = {
      rule(R"({"geoip": ["ru"], "action": "route", "outbound": "direct"})"),
      rule(R"({"geosite": ["category-ads-all"], "action": "reject"})"),
      rule(R"({"domain_suffix": ["example.org"], "action": "route", "outbound": "direct"})"),
      rule(R"({"domain_keyword": ["tracker"], "action": "reject"})"),
  };
  EXPECT_EQ(s.premium_route_rules, rules);
  // The routing profile's dnsProfile picks the preset; one valid server fills both.
  EXPECT_EQ(s.remote_dns, "https://a.dns.example/dns-query");
  EXPECT_EQ(s.dns_primary, "https://a.dns.example/dns-query");
  EXPECT_EQ(s.local_dns, "https://a.dns.example/dns-query");
  EXPECT_EQ(s.dns_secondary, "https://a.dns.example/dns-query");
  EXPECT_EQ(s.connect_button_mode, "compact");
  EXPECT_TRUE(s.ping_on_start);
}

TEST(ProviderProfile, WithoutProviderRoutingOnlyTheGeneralKeys) {
  TovraSettings s = state::default_settings();
  TovraSettings expected = s;
  apply_provider_profile_settings(s, kFullProfile);
  expected.subscription_expire_notify = true;
  expected.subscription_expire_days = 30;
  expected.fragment_packets = "tlshello";
  expected.fragment_length = "50-100";
  expected.fragment_interval = "5-9";
  expected.connect_button_mode = "compact";
  expected.ping_on_start = true;
  EXPECT_EQ(s, expected);
}

TEST(ProviderProfile, SmallCases) {
  struct Case {
    const char* name;
    const char* profile;
    std::function<void(const TovraSettings&)> check;
  };
  const std::vector<Case> cases = {
      {"0 days gives 1", R"({"notifyBeforeExpireDays": 0})",
       [](const TovraSettings& s) { EXPECT_EQ(s.subscription_expire_days, 1u); }},
      {"negative days ignored", R"({"notifyBeforeExpireDays": -2})",
       [](const TovraSettings& s) { EXPECT_EQ(s.subscription_expire_days, 3u); }},
      {"fragmentation not enabled", R"({"fragmentation": {"mode": "x", "packets": "1-2"}})",
       [](const TovraSettings& s) { EXPECT_EQ(s.fragment_length, "100-200"); }},
      {"bad ranges dropped", R"({"fragmentation": {"enabled": true, "mode": "bad mode!", "packets": "0-9999", "length": "70000"}})",
       [](const TovraSettings& s) {
         EXPECT_EQ(s.fragment_packets, "tlshello");
         EXPECT_EQ(s.fragment_length, "100-200");
         EXPECT_EQ(s.fragment_interval, "10-20");
       }},
      {"routing disabled", R"({"routingProfiles": {"enabled": false, "profiles": [{"directGeoip": "ru"}]}})",
       [](const TovraSettings& s) {
         EXPECT_EQ(s.routing_profile, "global");
         EXPECT_FALSE(s.provider_route);
         EXPECT_TRUE(s.premium_route_rules.empty());
         EXPECT_FALSE(s.block_ads);
       }},
      {"unknown active uses the first profile",
       R"({"routingProfiles": {"active": "nope", "profiles": [{"id": "a", "proxyGeosite": "netflix"}, {"id": "b"}]}})",
       [](const TovraSettings& s) {
         ASSERT_EQ(s.premium_route_rules.size(), 1u);
         EXPECT_EQ(s.premium_route_rules[0], rule(R"({"geosite": ["netflix"], "action": "route", "outbound": "proxy"})"));
         EXPECT_EQ(s.routing_profile, "provider_custom");
       }},
      {"doh disabled resets DNS", R"({"doh": {"enabled": false}})",
       [](const TovraSettings& s) { EXPECT_EQ(s.remote_dns, state::default_settings().remote_dns); }},
      {"refused doh server dropped", R"({"doh": {"enabled": true, "server": "ftp://x"}})",
       [](const TovraSettings& s) { EXPECT_EQ(s.remote_dns, "https://custom.example/dns-query"); }},
      {"missing preset still resets DNS", R"({"dnsProfiles": {"active": "x", "presets": [{"id": "y", "servers": ["1.1.1.1"]}]}})",
       [](const TovraSettings& s) {
         EXPECT_EQ(s.remote_dns, state::default_settings().remote_dns);
         EXPECT_EQ(s.dns_secondary, state::default_settings().dns_secondary);
         EXPECT_FALSE(s.block_ads);  // no routingProfiles object
       }},
      {"preset with two servers", R"({"dnsProfiles": {"active": "p", "presets": [{"id": "p", "servers": ["9.9.9.9", "8.8.4.4"], "blockAds": true}]}})",
       [](const TovraSettings& s) {
         EXPECT_EQ(s.dns_primary, "9.9.9.9");
         EXPECT_EQ(s.remote_dns, "9.9.9.9");
         EXPECT_EQ(s.dns_secondary, "8.8.4.4");
         EXPECT_EQ(s.local_dns, "8.8.4.4");
         EXPECT_TRUE(s.block_ads);
       }},
      {"style must be exact", R"({"connectionStyle": "Compact"})",
       [](const TovraSettings& s) { EXPECT_EQ(s.connect_button_mode, "classic"); }},
      {"not an object", R"(["notifyBeforeExpireDays", 1])",
       [](const TovraSettings& s) { EXPECT_EQ(s.subscription_expire_days, 3u); }},
      {"not JSON", "notifyBeforeExpireDays=1", [](const TovraSettings& s) { EXPECT_EQ(s.subscription_expire_days, 3u); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TovraSettings s = provider_routing_on();
    s.remote_dns = "https://custom.example/dns-query";
    s.block_ads = true;
    s.premium_route_rules = {rule(R"({"domain": ["old"], "action": "reject"})")};
    apply_provider_profile_settings(s, c.profile);
    c.check(s);
  }
}

// The local resolver is asked straight from this machine: a provider's DNS
// server on this machine or its networks never becomes a setting, in the
// "doh" entry or a preset.
TEST(ProviderProfile, ADnsServerOnThisMachineOrItsNetworksIsNotTaken) {
  const struct {
    const char* server;
    bool taken;
  } cases[] = {
      {"10.77.0.20:53", false},          {"192.168.1.1", false},
      {"127.0.0.53", false},             {"tls://169.254.169.254:853", false},
      {"https://[::1]/dns-query", false}, {"https://127.1/dns-query", false},
      {"quic://[fe80::1]", false},       {"https://localhost./dns-query", false},
      {"tls://dns.localhost", false},    {"100.64.0.1:53", false},
      {"https://[fd00::53]/dns-query", false},
      {"9.9.9.9", true},                 {"https://dns.provider.example/dns-query", true},
      {"tls://[2620:fe::fe]:853", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    const std::string server = c.server;
    TovraSettings doh = provider_routing_on();
    apply_provider_profile_settings(doh, R"({"doh": {"enabled": true, "server": ")" + server + R"("}})");
    EXPECT_EQ(doh.local_dns == server, c.taken);
    EXPECT_EQ(doh.remote_dns == server, c.taken);

    TovraSettings preset = provider_routing_on();
    apply_provider_profile_settings(
        preset, R"({"dnsProfiles": {"active": "p", "presets": [{"id": "p", "servers": [")" + server + R"("]}]}})");
    EXPECT_EQ(preset.dns_secondary == server, c.taken);
    EXPECT_EQ(preset.local_dns == server, c.taken);
  }
}

TEST(ProviderProfile, RuleEntries) {
  struct Case {
    const char* entry;
    const char* rule;  // nullptr: skipped
  };
  const Case cases[] = {
      {"example.org -> DIRECT", R"({"domain_suffix": ["example.org"], "action": "route", "outbound": "direct"})"},
      {" keyword : ads -> block ", R"({"domain_keyword": ["ads"], "action": "reject"})"},
      {"IP: 10.0.0.0/8 -> proxy", R"({"ip_cidr": ["10.0.0.0/8"], "action": "route", "outbound": "proxy"})"},
      {"cidr:fd00::/8->reject", R"({"ip_cidr": ["fd00::/8"], "action": "reject"})"},
      {"full: a.example -> direct", R"({"domain": ["a.example"], "action": "route", "outbound": "direct"})"},
      {"suffix: b.example -> direct", R"({"domain_suffix": ["b.example"], "action": "route", "outbound": "direct"})"},
      {"regexp: ^x$ -> proxy", R"({"domain_regex": ["^x$"], "action": "route", "outbound": "proxy"})"},
      {"geosite: cn -> direct", R"({"geosite": ["cn"], "action": "route", "outbound": "direct"})"},
      {"geoip:ru->direct", R"({"geoip": ["ru"], "action": "route", "outbound": "direct"})"},
      {"bogus: x -> direct", nullptr},
      {"a.example -> somewhere", nullptr},
      {"a.example", nullptr},
      {"domain: -> direct", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto r = provider_rule_from_entry(c.entry);
    if (c.rule == nullptr) {
      EXPECT_FALSE(r.has_value());
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, rule(c.rule));
    }
  }
  EXPECT_FALSE(provider_rule_from_entry("domain: " + std::string(256, 'a') + " -> direct").has_value());
  EXPECT_TRUE(provider_rule_from_entry("domain: " + std::string(255, 'a') + " -> direct").has_value());
}

}  // namespace
}  // namespace tovra::subscriptions
