/*
 * Tests the conversion of a single Xray-style routing rule into a sing-box rule. convert() calls
 * convert_provider_routing() with proxy-main as the main proxy's tag and hands back the new rule,
 * or nothing when it is dropped, together with the rule-set entries it needs. Tables of rule texts
 * cover conditions, targets and drops. Other tests call the list-name helpers directly, or give
 * the converter a folder with a local list or an array that already has an entry.
 */
#include "desktop/coreconfig/provider_routing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/coreconfig/route_test_support.h"
#include "tests/support/temp_dir.h"

namespace tovra::coreconfig {
namespace {

using test::J;
using test::rule_set_tags;

// An empty `rule` means the rule was dropped, which differs from a JSON null that passed through
// as a value.
struct Converted {
  std::optional<json::Value> rule;
  json::Array rule_sets;
};

// Without `known` there is no list of valid tags to check a target against. Without `folder` there
// are no local lists, so rule sets come out as remote entries.
Converted convert(const json::Value& rule, const KnownTags* known = nullptr,
                  const RuleSetFolder& folder = std::nullopt) {
  Converted out;
  out.rule = convert_provider_routing(rule, out.rule_sets, "proxy-main", known, folder);
  return out;
}

// The list `ru` is known as category-ru on the sing-box side, so it is renamed. The `full:` domain
// keeps its capitals, and "type": "field" leaves the rule.
TEST(ProviderRouting, GeositeAndFullDomain) {
  const Converted c = convert(J(R"({"type": "field", "outboundTag": "direct",
                                     "domain": ["geosite:ru", "full:Mixed.Example.COM"]})"));
  ASSERT_TRUE(c.rule);
  EXPECT_EQ(*c.rule, J(R"({"outbound": "direct", "action": "route", "rule_set": ["geosite-category-ru"],
                           "domain": ["Mixed.Example.COM"]})"));
  ASSERT_EQ(c.rule_sets.size(), 1u);
  EXPECT_EQ(c.rule_sets[0], J(R"({"type": "remote", "tag": "geosite-category-ru", "format": "binary",
      "url": "https://raw.githubusercontent.com/SagerNet/sing-geosite/rule-set/geosite-category-ru.srs",
      "download_detour": "direct"})"));
}

TEST(ProviderRouting, RuleByRule) {
  struct Case {
    const char* name;
    const char* rule;
    const char* expected;
    // Tags of the added entries in the order they are met. A set the rule already named, such as
    // `own`, adds no entry.
    std::vector<std::string> rule_sets;
  } cases[] = {
      {"field type in any case, domain prefixes",
       R"({"type": "FIELD", "outboundTag": "proxy",
           "domain": ["domain:example.org", "keyword:tracker", "regexp:^ad[0-9]+\\.", "plain.example",
                      "Full:case.example", "GeoSite:Netflix", "geosite:category-ads-all@cn"]})",
       R"({"outbound": "proxy-main", "action": "route", "domain_suffix": ["example.org", "plain.example",
           "Full:case.example"], "domain_keyword": ["tracker"], "domain_regex": ["^ad[0-9]+\\."],
           "rule_set": ["geosite-netflix", "geosite-category-ads-all@cn"]})",
       {"geosite-netflix", "geosite-category-ads-all@cn"}},
      {"geosite private gives the local suffixes",
       R"({"domain": ["geosite:PRIVATE", "domain:corp.example"], "outboundTag": "direct"})",
       R"({"domain_suffix": ["local", "localhost", "lan", "home.arpa", "corp.example"], "outbound": "direct",
           "action": "route"})",
       {}},
      {"ip list",
       R"({"type": "field", "ip": ["geoip:private", "10.0.0.0/8", "192.0.2.1", "GEOIP:RU", "2001:db8::/32"],
           "outboundTag": "direct"})",
       R"({"ip_is_private": true, "ip_cidr": ["10.0.0.0/8", "2001:db8::/32"], "rule_set": ["geoip-ru"],
           "outbound": "direct", "action": "route"})",
       {"geoip-ru"}},
      {"geosite private list replaces the converted suffixes",
       R"({"domain": ["domain:corp.example"], "geosite": ["private"], "outboundTag": "direct"})",
       R"({"domain_suffix": ["local", "localhost", "lan", "home.arpa"], "outbound": "direct", "action": "route"})",
       {}},
      {"geosite and geoip lists extend the rule sets",
       R"({"rule_set": ["own", 5], "domain": ["geosite:youtube"], "geosite": ["Google", "ru"],
           "geoip": ["private", "cn:direct"], "outboundTag": "proxy"})",
       R"({"rule_set": ["own", "geosite-youtube", "geosite-google", "geosite-category-ru", "geoip-cn-direct"],
           "ip_is_private": true, "outbound": "proxy-main", "action": "route"})",
       {"geosite-youtube", "geosite-google", "geosite-category-ru", "geoip-cn-direct"}},
      {"private in the geosite and geoip lists only in lower case",
       R"({"geosite": ["Private"], "geoip": ["PRIVATE"], "outboundTag": "direct"})",
       R"({"rule_set": ["geosite-private", "geoip-private"], "outbound": "direct", "action": "route"})",
       {"geosite-private", "geoip-private"}},
      {"single texts count as lists",
       R"({"domain": "geosite:netflix", "ip": "geoip:us", "outboundTag": "direct"})",
       R"({"rule_set": ["geosite-netflix", "geoip-us"], "outbound": "direct", "action": "route"})",
       {"geosite-netflix", "geoip-us"}},
      {"a suffix list the rule brought stays when the domain list adds none",
       R"({"domain_suffix": ["kept.example"], "domain": ["full:a.example"], "outboundTag": "direct"})",
       R"({"domain_suffix": ["kept.example"], "domain": ["a.example"], "outbound": "direct", "action": "route"})",
       {}},
      {"values of the wrong type stay, other keys stay",
       R"({"domain": 5, "ip": {"a": 1}, "outboundTag": 7, "port": 443, "network": "tcp,udp", "type": "other"})",
       R"({"domain": 5, "ip": {"a": 1}, "outboundTag": 7, "port": 443, "network": "tcp,udp", "type": "other"})",
       {}},
      // Xray's words sing-box would refuse the whole configuration for.
      {"text ports become numbers and ranges, Xray-only keys leave",
       R"({"domain": ["a.example"], "port": "53, 443,1000-2000", "sourcePort": "5000-6000",
           "inboundTag": ["socks"], "balancerTag": ["b"], "outboundTag": "direct"})",
       R"({"domain_suffix": ["a.example"], "port": [53, 443], "port_range": ["1000:2000"],
           "source_port_range": ["5000:6000"], "outbound": "direct", "action": "route"})",
       {}},
      {"source becomes source_ip_cidr",
       R"({"source": ["10.0.0.0/8", "192.0.2.7"], "port": "80", "balancer": 3, "outboundTag": "proxy"})",
       R"({"source_ip_cidr": ["10.0.0.0/8", "192.0.2.7"], "port": [80], "outbound": "proxy-main", "action": "route"})",
       {}},
      {"logical rule keeps its mode; nested rules lose theirs and are not converted",
       R"({"type": "logical", "mode": "and", "rules": [
            {"mode": "x", "domain": ["geosite:ru"]},
            {"type": "LOGICAL", "mode": "or", "rules": [{"mode": "y", "network": "udp"}]}],
           "outboundTag": "direct"})",
       R"({"type": "logical", "mode": "and", "rules": [
            {"domain": ["geosite:ru"]},
            {"type": "LOGICAL", "mode": "or", "rules": [{"network": "udp"}]}],
           "outbound": "direct", "action": "route"})",
       {}},
      {"non-logical rule loses its mode",
       R"({"mode": "and", "network": "udp", "outboundTag": "block"})",
       R"({"network": "udp", "outbound": "block", "action": "route"})",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The port text "53, 443,1000-2000" is split at its commas: 53 and 443 become numbers in
    // `port`, and the range goes to `port_range` as "1000:2000". A port that is already a number
    // stays as it is.
    const Converted out = convert(J(c.rule));
    ASSERT_TRUE(out.rule);
    EXPECT_EQ(*out.rule, J(c.expected));
    EXPECT_EQ(rule_set_tags(out.rule_sets), c.rule_sets);
  }
}

// The folder holds a file for geoip-ru only, so that set becomes a local entry and netflix, which
// has no file there, stays remote. The `ip` list is handled before the `geosite` list, which fixes
// the order of the two entries.
TEST(ProviderRouting, RuleSetEntriesFromTheCollections) {
  test::TempDir dir;
  test::write_all(dir / "geoip-ru.srs", "srs");
  const Converted c = convert(J(R"({"ip": ["geoip:ru"], "geosite": ["netflix"], "outboundTag": "direct"})"),
                              nullptr, dir.path());
  ASSERT_EQ(c.rule_sets.size(), 2u);
  json::Object local;
  local.set("type", "local");
  local.set("tag", "geoip-ru");
  local.set("format", "binary");
  local.set("path", (dir / "geoip-ru.srs").string());
  EXPECT_EQ(c.rule_sets[0], json::Value(local));
  EXPECT_EQ(c.rule_sets[1], J(R"({"type": "remote", "tag": "geosite-netflix", "format": "binary",
      "url": "https://raw.githubusercontent.com/SagerNet/sing-geosite/rule-set/geosite-netflix.srs",
      "download_detour": "direct"})"));
  // The same tag twice gives two entries; the final pass keeps the first.
  const Converted twice = convert(J(R"({"domain": ["geosite:ru"], "geosite": ["category-ru"], "outboundTag": "direct"})"));
  // `ru` and `category-ru` both lead to the same tag, and the converter does not remove the
  // repeat.
  EXPECT_EQ(rule_set_tags(twice.rule_sets), (std::vector<std::string>{"geosite-category-ru", "geosite-category-ru"}));
}

// When several target keys are present, outbound_tag wins over outboundTag, and outboundTag over
// both outbound and balancerTag; balancerTag in turn wins over balancer. A tag such as hk-1 falls
// back to the main proxy when no list of known tags is given. With a list, even a tag that is not
// in it is kept as written.
TEST(ProviderRouting, Targets) {
  // `Direct` has a capital here so that a known tag can be told apart from the special name, which
  // would come out as "direct".
  const KnownTags known{"hk-1", "Direct", "proxy-main"};
  struct Case {
    const char* rule;
    const KnownTags* known;
    const char* outbound;
  } cases[] = {
      {R"({"outboundTag": "proxy"})", nullptr, "proxy-main"},
      {R"({"outboundTag": "PROXY"})", nullptr, "proxy-main"},
      {R"({"outboundTag": "DNS"})", nullptr, "dns-out"},
      {R"({"outboundTag": "dns-out"})", nullptr, "dns-out"},
      {R"({"outboundTag": "Block"})", nullptr, "block"},
      {R"({"outboundTag": "DIRECT"})", nullptr, "direct"},
      {R"({"outboundTag": "hk-1"})", nullptr, "proxy-main"},
      {R"({"outboundTag": "hk-1"})", &known, "hk-1"},
      {R"({"outboundTag": "unknown"})", &known, "unknown"},
      {R"({"outboundTag": "Direct"})", &known, "Direct"},  // a known tag wins over the special names
      {R"({"outboundTag": "proxy"})", &known, "proxy-main"},
      {R"({"balancerTag": "bal", "balancer": "other"})", &known, "bal"},
      {R"({"balancer": "other"})", &known, "other"},
      {R"({"balancerTag": "bal", "outboundTag": "hk-1"})", &known, "hk-1"},
      {R"({"outboundTag": "hk-1", "outbound_tag": "direct"})", &known, "direct"},
      {R"({"outbound": "Block"})", &known, "block"},
      {R"({"outbound": "hk-1", "outboundTag": "dns"})", &known, "dns-out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    json::Value rule = J(c.rule);
    rule.as_object().set("network", "tcp");
    const Converted out = convert(rule, c.known);
    ASSERT_TRUE(out.rule);
    json::Object expected;
    expected.set("network", "tcp");
    expected.set("outbound", c.outbound);
    expected.set("action", "route");
    // Only three keys may be left, so the source's tag and balancer keys must be gone.
    EXPECT_EQ(*out.rule, json::Value(expected));
    // Converting a converted rule keeps its target.
    json::Array sets;
    // The second pass finds the target under `outbound` and must leave it alone, so a rule may
    // safely be converted twice.
    EXPECT_EQ(convert_provider_routing(*out.rule, sets, "proxy-main", c.known, std::nullopt), out.rule);
  }
}

// An array passes as it is even when it holds a rule, because the conversion does not look inside
// it.
TEST(ProviderRouting, NonObjectsPassUnchanged) {
  for (const char* text : {"null", "true", "12", "-3.5", R"("geosite:ru")", R"([{"outboundTag": "direct"}])"}) {
    SCOPED_TRACE(text);
    const Converted out = convert(J(text));
    // The expected value is wrapped in an optional so that a JSON null counts as a rule that is
    // present.
    EXPECT_EQ(out.rule, std::optional<json::Value>(J(text)));
    EXPECT_TRUE(out.rule_sets.empty());
  }
}

// Names are trimmed and put in lower case, and a colon becomes a hyphen. The change from `ru` to
// category-ru applies to geosite only; geoip keeps `ru`.
TEST(ProviderRouting, ListNames) {
  EXPECT_EQ(geosite_rule_set(" RU "), "geosite-category-ru");
  EXPECT_EQ(geosite_rule_set("category-ru"), "geosite-category-ru");
  EXPECT_EQ(geosite_rule_set("Geolocation:!CN"), "geosite-geolocation-!cn");
  EXPECT_EQ(geoip_rule_set("ru"), "geoip-ru");
  EXPECT_EQ(geoip_rule_set("\tCN:Telegram "), "geoip-cn-telegram");

  // A safe name starts with a lower-case letter or a digit. Single dots are fine inside it, but
  // two in a row are not, nor are slashes, blanks, percent signs or bytes outside ASCII. "Netflix"
  // fails for its capital, so a name has to be put in lower case before this check.
  struct Case {
    const char* name;
    bool safe;
  } cases[] = {
      {"netflix", true}, {"category-ads-all@cn", true}, {"geolocation-!cn", true}, {"a.b_c-d", true},
      {"0day", true},    {"", false},                   {"-ads", false},          {".hidden", false},
      {"a..b", false},   {"a/b", false},                {"a\\b", false},          {"Netflix", false},
      {"a b", false},    {"a%2fb", false},              {"caf\xC3\xA9", false},   {"a?b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_safe_rule_set_name(c.name), c.safe);
  }
}

// A geosite or geoip name that could reach outside the rule-set folder or the
// collection's path refuses the whole rule, and none of its rule sets is kept.
TEST(ProviderRouting, UnsafeListNameRefusesTheRule) {
  // Several rules put a good name before the bad one, to show that the good one's rule set is not
  // left behind. "geosite:" and the single blank both come down to an empty name, which is refused
  // as well.
  const char* rules[] = {
      R"({"domain": ["geosite:netflix", "geosite:../../etc/passwd"], "outboundTag": "direct"})",
      R"({"domain": ["geosite:a/b"], "outboundTag": "direct"})",
      R"({"domain": ["geosite:"], "outboundTag": "direct"})",
      R"({"ip": ["geoip:ru", "geoip:..\\..\\x"], "outboundTag": "direct"})",
      R"({"ip": ["geoip:a..b"], "outboundTag": "direct"})",
      R"({"geosite": ["netflix", "../up"], "outboundTag": "proxy"})",
      R"({"geosite": ["-x"], "outboundTag": "proxy"})",
      R"({"geoip": ["ru", "c%2f"], "outboundTag": "proxy"})",
      R"({"geoip": ["caf\u00e9"], "outboundTag": "proxy"})",
      R"({"geoip": [" "], "outboundTag": "proxy"})",
  };
  for (const char* text : rules) {
    SCOPED_TRACE(text);
    // The array starts with an entry from an earlier rule; a refusal must leave that one in place
    // and add nothing. convert() starts with an empty array and could not show this.
    json::Array sets{J(R"({"tag": "earlier"})")};
    const auto out = convert_provider_routing(J(text), sets, "proxy", nullptr, std::nullopt);
    EXPECT_FALSE(out.has_value());
    EXPECT_EQ(rule_set_tags(sets), std::vector<std::string>{"earlier"});
  }
}

// A rule whose conditions all converted to nothing would match every
// connection; it is dropped instead.
TEST(ProviderRouting, RuleThatLostEveryConditionIsDropped) {
  // A rule is dropped when its converted lists leave no condition. Empty lists, "ip_is_private":
  // false and "invert": true do not count as conditions. A bad port text drops the rule even
  // though its domain is left: "80-x" is no number, 70000 is above 65535 and "9-1" runs backwards.
  struct Case {
    const char* rule;
    bool kept;
  } cases[] = {
      {R"({"type": "field", "ip": ["192.0.2.1"], "outboundTag": "direct"})", false},
      {R"({"ip": ["192.0.2.1", "2001:db8::1"], "outboundTag": "direct", "mode": "and"})", false},
      {R"({"domain": [], "outboundTag": "direct"})", false},
      {R"({"domain": [1, null], "outboundTag": "direct"})", false},
      {R"({"geoip": [], "geosite": [], "balancerTag": "b"})", false},
      {R"({"ip": ["192.0.2.1"], "domain_suffix": [], "ip_is_private": false, "outboundTag": "direct"})", false},
      {R"({"ip": ["192.0.2.1"], "invert": true, "outboundTag": "direct"})", false},
      // Xray's inbound tags name nothing here; a port list that cannot be read
      // would leave the rule matching more.
      {R"({"inboundTag": ["socks-in"], "outboundTag": "direct"})", false},
      {R"({"domain": ["a.example"], "port": "80-x", "outboundTag": "direct"})", false},
      {R"({"domain": ["a.example"], "port": "70000", "outboundTag": "direct"})", false},
      {R"({"domain": ["a.example"], "sourcePort": "9-1", "outboundTag": "direct"})", false},
      // Something to match is left.
      {R"({"ip": ["192.0.2.1"], "port": 443, "outboundTag": "direct"})", true},
      {R"({"ip": ["192.0.2.1", "192.0.2.0/24"], "outboundTag": "direct"})", true},
      {R"({"domain": ["geosite:private"], "outboundTag": "direct"})", true},
      {R"({"ip": ["geoip:private"], "outboundTag": "direct"})", true},
      {R"({"ip": ["192.0.2.1"], "rule_set": ["own"], "outboundTag": "direct"})", true},
      // Nothing was lost: rules that never had one of the converted lists.
      {R"({"type": "field", "network": "tcp,udp", "outboundTag": "proxy"})", true},
      {R"({"type": "field", "outboundTag": "proxy"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    const Converted out = convert(J(c.rule));
    // The last two cases have no real condition left to lose and are kept, so the check asks
    // whether something was lost and not merely whether the rule is empty.
    EXPECT_EQ(out.rule.has_value(), c.kept);
  }
}

}  // namespace
}  // namespace tovra::coreconfig
