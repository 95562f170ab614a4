/*
 * Exercises the last pass over a sing-box configuration: rule sets are merged by tag, rules lose
 * references to sets that are not defined, older fields and outbounds are rewritten, and
 * references between tags are validated. The tests go from the single steps up to
 * finish_sing_box_config, which takes a whole document and the rule sets to add. Many steps edit
 * their document in place, so inputs are JSON literals parsed afresh for each case, and results
 * are compared with parsed literals or exact error messages. Finished documents also go to a
 * sing-box core where one is configured.
 */
#include "desktop/coreconfig/final_rewrite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/json/reader.h"
#include "common/text/text.h"
#include "tests/coreconfig/core_check.h"

namespace tovra::coreconfig {
namespace {

using json::Value;

// A literal that does not parse is recorded as a failure without stopping the test: the caller
// gets a default Value and goes on. The first failure reported is then the one to look at, since
// later ones may only follow from it.
Value parse_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().message);
  return v ? *v : Value();
}

// Turns a value into text without layout, so literals that differ only in spacing and line breaks
// compare equal and failures print on one line.
std::string compact(const Value& v) { return json::to_compact(v); }

// A configuration as the builder assembles it for a plain VLESS server in
// proxy mode, already in the current form.
constexpr const char* kBaseDocument = R"({
  "log": {"level": "info", "timestamp": true},
  "dns": {
    "servers": [
      {"type": "https", "tag": "dns-remote", "server": "1.1.1.1", "server_port": 443, "path": "/dns-query",
       "detour": "proxy"},
      {"type": "https", "tag": "dns-local", "server": "8.8.8.8", "server_port": 443, "path": "/dns-query"},
      {"type": "udp", "tag": "dns-bootstrap", "server": "8.8.8.8", "server_port": 53}
    ],
    "final": "dns-remote"
  },
  "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": 2080}],
  "outbounds": [
    {"type": "vless", "tag": "proxy", "server": "vpn.example.com", "server_port": 443,
     "uuid": "b831381d-6324-4d53-ad4f-8cda48b30811", "domain_resolver": "dns-bootstrap",
     "tls": {"enabled": true, "server_name": "vpn.example.com"}},
    {"type": "direct", "tag": "direct"}
  ],
  "route": {
    "rules": [{"action": "sniff"}, {"protocol": "dns", "action": "hijack-dns"},
              {"ip_is_private": true, "outbound": "direct", "action": "route"}],
    "final": "proxy",
    "auto_detect_interface": true,
    "default_domain_resolver": "dns-remote"
  },
  "experimental": {"cache_file": {"enabled": true, "path": "sing-box-cache.db"}}
})";

// Parses a new copy on each call. A test can edit one copy and still call this again for the
// unedited document to compare with.
Value base_document() { return parse_json(kBaseDocument); }

// A single text counts as a list of one. In an array the texts are kept in order and the rest is
// skipped, and a nested array is not flattened: ["a", 1, null, "b", ["c"]] gives a and b. An empty
// array gives an empty list, which callers can tell from no list at all.
TEST(JsonTextList, Forms) {
  struct Case {
    const char* input;  // nullptr: absent
    std::optional<std::vector<std::string>> expected;
  } cases[] = {
      {nullptr, std::nullopt},
      {R"("a")", std::vector<std::string>{"a"}},
      {R"("")", std::vector<std::string>{""}},
      {R"(["a", 1, null, "b", ["c"]])", std::vector<std::string>{"a", "b"}},
      {R"([])", std::vector<std::string>{}},
      {R"(5)", std::nullopt},
      {R"({"a": "b"})", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input ? c.input : "absent");
    // The absent case has to pass a null pointer itself, as a string_view cannot be made from a
    // null input. It is a different case from the JSON null in the table, though both give no
    // list.
    if (c.input == nullptr) {
      EXPECT_EQ(json_text_list(nullptr), c.expected);
    } else {
      const Value v = parse_json(c.input);
      EXPECT_EQ(json_text_list(&v), c.expected);
    }
  }
}

// Only a non-empty text tag identifies an entry. Nine entries go in and seven come out: the second
// geoip-ru and the second geosite-ads are dropped, while entries with an empty, numeric or absent
// tag, and the one that is not an object, stay even when they repeat.
TEST(RuleSetMerge, FirstDefinitionOfATagWins) {
  const Value list = parse_json(R"([
      {"type": "inline", "tag": "geoip-ru", "rules": [{"ip_cidr": ["1.2.3.0/24"]}]},
      {"type": "remote"},
      {"type": "remote", "tag": "geosite-ads", "url": "a"},
      {"type": "remote", "tag": "geoip-ru", "url": "builtin"},
      {"type": "remote", "tag": ""},
      {"type": "remote", "tag": ""},
      {"type": "remote", "tag": 4},
      "odd",
      {"type": "remote", "tag": "geosite-ads", "url": "b"}])");
  const json::Array merged = dedupe_rule_sets_by_tag(list.as_array());
  EXPECT_EQ(compact(Value(merged)), compact(parse_json(R"([
      {"type": "inline", "tag": "geoip-ru", "rules": [{"ip_cidr": ["1.2.3.0/24"]}]},
      {"type": "remote"},
      {"type": "remote", "tag": "geosite-ads", "url": "a"},
      {"type": "remote", "tag": ""},
      {"type": "remote", "tag": ""},
      {"type": "remote", "tag": 4},
      "odd"])")));
  // The empty tag is collected like other texts, although the merge does not treat it as a key.
  // The absent tag, the numeric tag and the bare text contribute nothing.
  EXPECT_EQ(collect_rule_set_tags(merged), (RuleSetTags{"", "geoip-ru", "geosite-ads"}));
}

// A rule left without a defined set is dropped whole. Removing just its rule_set field would leave
// a rule that no longer carries the condition it was written with.
TEST(RuleSetPrune, RulesLoseUndefinedRuleSets) {
  const RuleSetTags tags{"geosite-netflix", "geoip-ru"};
  // A rule_set that survives comes out as a list, even if it was a single text. In a logical rule
  // each nested rule is pruned by itself and the parent goes when none is left: of {x}, {geoip-ru,
  // x} and {port 443}, the first is dropped, the second is cut to geoip-ru and the third is kept.
  // A rule_set that is empty or a number drops the rule, but a "rules" field that is not a list is
  // left alone.
  struct Case {
    const char* rule;
    const char* expected;  // nullptr: dropped
  } cases[] = {
      {R"({"rule_set": ["geosite-netflix", "geosite-undefined"], "outbound": "proxy"})",
       R"({"rule_set": ["geosite-netflix"], "outbound": "proxy"})"},
      {R"({"rule_set": "geoip-ru", "outbound": "direct"})", R"({"rule_set": ["geoip-ru"], "outbound": "direct"})"},
      {R"({"rule_set": ["geoip-ru", 3, "geosite-netflix"]})", R"({"rule_set": ["geoip-ru", "geosite-netflix"]})"},
      {R"({"rule_set": ["geosite-undefined"], "outbound": "proxy"})", nullptr},
      {R"({"rule_set": [], "outbound": "proxy"})", nullptr},
      {R"({"rule_set": 5, "outbound": "proxy"})", nullptr},
      {R"({"domain": ["example.com"], "outbound": "proxy"})", R"({"domain": ["example.com"], "outbound": "proxy"})"},
      {R"("not a rule")", nullptr},
      {R"({"type": "logical", "mode": "or", "rules": [{"rule_set": ["x"]}, {"rule_set": "y"}], "outbound": "direct"})",
       nullptr},
      {R"({"type": "logical", "mode": "or", "rules": [{"rule_set": ["x"]}, {"rule_set": ["geoip-ru", "x"]},
          {"port": 443}], "outbound": "direct"})",
       R"({"type": "logical", "mode": "or", "rules": [{"rule_set": ["geoip-ru"]}, {"port": 443}], "outbound": "direct"})"},
      {R"({"type": "logical", "mode": "and", "rules": [{"type": "logical", "mode": "or",
          "rules": [{"rule_set": ["x"]}]}], "outbound": "direct"})",
       nullptr},
      {R"({"rules": "not a list", "outbound": "direct"})", R"({"rules": "not a list", "outbound": "direct"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    const std::optional<Value> pruned = prune_rule_set_refs_in_rule(parse_json(c.rule), tags);
    if (c.expected == nullptr) {
      // The streamed text is built only if the expectation fails, which is when pruned holds a
      // value, so the dereference does not touch an empty optional.
      EXPECT_FALSE(pruned.has_value()) << compact(*pruned);
    } else {
      // An assertion rather than an expectation, because the next line dereferences the optional.
      ASSERT_TRUE(pruned.has_value());
      EXPECT_EQ(*pruned, parse_json(c.expected));
    }
  }
}

TEST(RuleSetPrune, RouteRulesInOrder) {
  Value route = parse_json(R"({"final": "proxy", "rules": [{"action": "sniff"}, {"rule_set": ["a"]},
      {"rule_set": ["b"], "outbound": "direct"}, {"rule_set": ["a", "b"]}]})");
  // With only b defined, the rule on a goes, the rule on a and b is cut to b, and the rule without
  // a rule_set stays in its place. The route's other fields are not touched.
  prune_unknown_rule_set_refs(route, {"b"});
  EXPECT_EQ(route, parse_json(R"({"final": "proxy", "rules": [{"action": "sniff"},
      {"rule_set": ["b"], "outbound": "direct"}, {"rule_set": ["b"]}]})"));

  // Without any rule set defined, every rule naming one goes.
  prune_unknown_rule_set_refs(route, {});
  EXPECT_EQ(route, parse_json(R"({"final": "proxy", "rules": [{"action": "sniff"}]})"));

  // Neither a "rules" that is an object nor a route that is itself a list is an error here; the
  // value comes back as it was.
  for (const char* untouched : {R"({"rules": {"rule_set": ["a"]}})", R"([{"rule_set": ["a"]}])"}) {
    Value v = parse_json(untouched);
    prune_unknown_rule_set_refs(v, {});
    EXPECT_EQ(v, parse_json(untouched));
  }
}

// The outbound name is compared without regard to case. "block" becomes the reject action, "dns"
// and "dns-out" become hijack-dns, and the outbound field goes, since the action takes its place.
TEST(LegacyRewrite, RuleTargetsBecomeActions) {
  // "direct" and "proxy" stay as outbounds in their given spelling and get the route action, which
  // replaces one that is already there, such as sniff. Another name such as my-selector gets no
  // action, and an outbound that is not text is left alone. Nested rules are rewritten at each
  // level, so a logical rule and its members can all change.
  struct Case {
    const char* rule;
    const char* expected;
  } cases[] = {
      {R"({"domain": ["ads.example"], "outbound": "block"})", R"({"domain": ["ads.example"], "action": "reject"})"},
      {R"({"protocol": "dns", "outbound": "DNS-OUT"})", R"({"protocol": "dns", "action": "hijack-dns"})"},
      {R"({"port": 53, "outbound": "dns", "action": "route"})", R"({"port": 53, "action": "hijack-dns"})"},
      {R"({"ip_is_private": true, "outbound": "Direct"})",
       R"({"ip_is_private": true, "outbound": "Direct", "action": "route"})"},
      {R"({"outbound": "proxy", "action": "sniff"})", R"({"outbound": "proxy", "action": "route"})"},
      {R"({"outbound": "my-selector"})", R"({"outbound": "my-selector"})"},
      {R"({"outbound": 5})", R"({"outbound": 5})"},
      {R"({"type": "logical", "mode": "or", "rules": [{"outbound": "block"}, {"rules": [{"outbound": "dns-out"}]}],
          "outbound": "BLOCK"})",
       R"({"type": "logical", "mode": "or", "rules": [{"action": "reject"}, {"rules": [{"action": "hijack-dns"}]}],
          "action": "reject"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    Value by_rule = parse_json(c.rule);
    rewrite_legacy_rule_targets(by_rule);
    EXPECT_EQ(by_rule, parse_json(c.expected));
    // The tree walk has to give the same result as the direct call, also when the rule is the root
    // value, as here. A change to the rule rewrite therefore has to hold for both entry points.
    Value by_tree = parse_json(c.rule);
    sanitize_sing_box_tree(by_tree);
    EXPECT_EQ(by_tree, parse_json(c.expected));
  }
}

// Keys that begin with an underscore go wherever they stand, even inside arrays of arrays, and
// take their whole value with them. Special outbounds go by type without regard to case, also when
// one is written inline in a selector's member list.
TEST(LegacyRewrite, TreeLosesPrivateForeignAndLegacyKeysAtAnyDepth) {
  Value tree = parse_json(R"({
    "_raw_link": "vless://x", "stats": {}, "api": {"tag": "api"}, "observatory": {}, "balancers": [],
    "override_android_vpn": true, "domainMatcher": "hybrid",
    "inbounds": [{"type": "tun", "tag": "tun-in", "inet4_address": "172.19.0.1/30",
                  "inet6_address": "fdfe:dcba:9876::1/126", "inet4_route_address": ["0.0.0.0/1"],
                  "inet6_route_address": ["::/1"], "inet4_route_exclude_address": ["1.1.1.1/32"],
                  "inet6_route_exclude_address": ["::1/128"], "endpoint_independent_nat": true},
                 {"type": "TUN", "address": ["10.0.0.1/30"], "inet4_address": "x"}],
    "outbounds": [{"type": "vless", "tag": "a", "_sing_box_root": {"outbounds": []}, "_xray_outbound_index": 1,
                   "tls": {"_unsupported_transport": "x", "enabled": true}, "domainStrategy": "AsIs"},
                  {"type": "Block", "tag": "block"}, {"type": "dns", "tag": "dns-out"}, "text",
                  {"type": "selector", "tag": "s", "outbounds": ["a", {"type": "BLOCK"}, "b"]}],
    "deep": [[{"x": {"_m": 1, "keep": {"_n": 2, "y": 3}}}]]
  })");
  sanitize_sing_box_tree(tree);
  // The IPv4 address text of the first TUN inbound moves into a one-element "address" list, while
  // its IPv6 address and the older route keys are dropped without a replacement. The second
  // inbound already has "address", so that list wins and its older key is just removed. The type
  // "TUN" keeps its spelling, and the bare text among the outbounds stays.
  EXPECT_EQ(tree, parse_json(R"({
    "inbounds": [{"type": "tun", "tag": "tun-in", "address": ["172.19.0.1/30"]},
                 {"type": "TUN", "address": ["10.0.0.1/30"]}],
    "outbounds": [{"type": "vless", "tag": "a", "tls": {"enabled": true}}, "text",
                  {"type": "selector", "tag": "s", "outbounds": ["a", "b"]}],
    "deep": [[{"x": {"keep": {"y": 3}}}]]
  })"));
}

// Covers the changes that depend on an entry's type or on the DNS servers of the document, which
// need the whole document and not just one subtree.
TEST(LegacyRewrite, DocumentOutboundsAreMadeAcceptable) {
  Value doc = base_document();
  // This reference is used only until the "endpoints" key is added to the root below. After the
  // rewrite the list is looked up again instead of relying on it.
  json::Array& outbounds = doc.as_object().find("outbounds")->as_array();
  // Three things change in this entry: multiplex goes because of the type, the resolver names a
  // server the document does not have, and certificate_path is removed from the TLS settings.
  outbounds.push_back(parse_json(R"({"type": "hysteria2", "tag": "h2", "server": "1.2.3.4", "server_port": 443,
      "password": "p", "multiplex": {"enabled": true}, "domain_resolver": "dns-gone",
      "tls": {"enabled": true, "certificate_path": "/etc/passwd"}})"));
  // Here multiplex goes because of the flow, and the unknown resolver is given in its object form.
  outbounds.push_back(parse_json(R"({"type": "vless", "tag": "vision", "server": "v.example", "server_port": 443,
      "uuid": "b831381d-6324-4d53-ad4f-8cda48b30811", "flow": "xtls-rprx-vision",
      "multiplex": {"enabled": true, "protocol": "smux"}, "domain_resolver": {"server": "gone", "strategy": "ipv4_only"}})"));
  // The counterexample: a trojan entry keeps its multiplex settings, and its resolver is a server
  // the base document defines.
  outbounds.push_back(parse_json(R"({"type": "trojan", "tag": "t", "server": "t.example", "server_port": 443,
      "password": "p", "multiplex": {"enabled": true, "protocol": "smux"},
      "domain_resolver": {"server": "dns-local"}})"));
  // Endpoints go through the same rules as outbounds, so the WireGuard entry loses multiplex but
  // keeps its valid resolver.
  doc.as_object().set("endpoints", parse_json(R"([{"type": "wireguard", "tag": "wg", "multiplex": {"enabled": true},
      "domain_resolver": "dns-remote", "private_key": "k", "address": ["10.0.0.2/32"], "peers": []}])"));

  rewrite_legacy_sing_box_fields(doc);
  const json::Array& after = doc.get("outbounds")->as_array();
  // Two outbounds from the base document plus the three added ones. The assertion stops the test
  // before the indexing below could run past the end.
  ASSERT_EQ(after.size(), 5u);
  // An entry already in the current form has to come through unchanged, as its resolver
  // dns-bootstrap is a defined server.
  EXPECT_EQ(after[0], base_document().get("outbounds")->as_array()[0]);
  EXPECT_EQ(after[2], parse_json(R"({"type": "hysteria2", "tag": "h2", "server": "1.2.3.4", "server_port": 443,
      "password": "p", "domain_resolver": "dns-bootstrap", "tls": {"enabled": true}})"));
  EXPECT_EQ(after[3].get("multiplex"), nullptr);
  // Only the server inside the object is replaced; the strategy next to it is kept.
  EXPECT_EQ(compact(*after[3].get("domain_resolver")), R"({"server":"dns-bootstrap","strategy":"ipv4_only"})");
  EXPECT_EQ(compact(*after[4].get("multiplex")), R"({"enabled":true,"protocol":"smux"})");
  EXPECT_EQ(compact(*after[4].get("domain_resolver")), R"({"server":"dns-local"})");
  const Value& wg = doc.get("endpoints")->as_array()[0];
  EXPECT_EQ(wg.get("multiplex"), nullptr);
  EXPECT_EQ(*wg.get_string("domain_resolver"), "dns-remote");
}

TEST(LegacyRewrite, DomainResolverWithoutDnsServers) {
  // The document has no "dns" at all, so no resolver name can be known. A non-empty name is still
  // replaced by dns-bootstrap, which is a fixed fallback and is not looked up among the servers
  // first.
  Value doc = parse_json(R"({"outbounds": [{"type": "vless", "tag": "a", "domain_resolver": "dns-remote"},
      {"type": "vless", "tag": "b", "domain_resolver": ""}, {"type": "vless", "tag": "c", "domain_resolver": 3}]})");
  repoint_unknown_domain_resolvers(doc);
  const json::Array& list = doc.get("outbounds")->as_array();
  EXPECT_EQ(*list[0].get_string("domain_resolver"), "dns-bootstrap");
  // Neither names a server; sing-box's own parser judges them.
  EXPECT_EQ(*list[1].get_string("domain_resolver"), "");
  EXPECT_EQ(compact(*list[2].get("domain_resolver")), "3");
}

// On success the references come in a fixed order: the detour first, then the members as listed.
// An entry that is wrong in any of these fields gives an error instead of a partial list.
TEST(ProviderOutboundRefs, ReferencesAndErrors) {
  struct Case {
    // The default is checked for a selector only: the urltest with the default "gone" passes. A
    // selector's default has to be a non-empty text found among its own members, so "z" is refused
    // even though the detour names it. An entry without a tag is called <untagged> in the message.
    const char* entry;
    std::vector<std::string> refs;
    const char* error;  // nullptr: succeeds with refs
  } cases[] = {
      {R"({"type": "vless", "tag": "a"})", {}, nullptr},
      {R"({"type": "vless", "tag": "a", "detour": "b"})", {"b"}, nullptr},
      {R"({"type": "urltest", "tag": "u", "detour": "d", "outbounds": ["x", "y"], "default": "gone"})",
       {"d", "x", "y"}, nullptr},
      {R"({"type": "selector", "tag": "s", "outbounds": ["x", "y"], "default": "y"})", {"x", "y"}, nullptr},
      // Only the exact group types have members.
      {R"({"type": "Selector", "tag": "s", "outbounds": []})", {}, nullptr},
      {R"("text")", {}, nullptr},
      {R"({"type": "vless", "detour": 5})", {}, "sing-box provider outbound '<untagged>' has an invalid detour"},
      {R"({"type": "vless", "tag": "a", "detour": ""})", {}, "sing-box provider outbound 'a' has an invalid detour"},
      {R"({"type": "urltest", "tag": "u"})", {}, "sing-box provider urltest 'u' has no outbounds"},
      {R"({"type": "selector", "tag": "s", "outbounds": []})", {}, "sing-box provider selector 's' has no outbounds"},
      {R"({"type": "selector", "tag": "s", "outbounds": "x"})", {}, "sing-box provider selector 's' has no outbounds"},
      {R"({"type": "selector", "tag": "s", "outbounds": ["x", 1]})", {},
       "sing-box provider selector 's' has an invalid outbound reference"},
      {R"({"type": "urltest", "outbounds": ["x", ""]})", {},
       "sing-box provider urltest '<untagged>' has an invalid outbound reference"},
      {R"({"type": "selector", "tag": "s", "outbounds": ["x"], "default": 5})", {},
       "sing-box provider selector 's' has an invalid default"},
      {R"({"type": "selector", "tag": "s", "outbounds": ["x"], "default": ""})", {},
       "sing-box provider selector 's' has an invalid default"},
      // The detour is a reference but not a member.
      {R"({"type": "selector", "tag": "s", "detour": "z", "outbounds": ["x"], "default": "z"})", {},
       "sing-box provider selector 's' default is not one of its outbounds: z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    const auto refs = check_provider_outbound_refs(parse_json(c.entry));
    if (c.error == nullptr) {
      // The value may be read only from a successful result, and the error below only from a
      // failed one, so both branches assert before they dereference.
      ASSERT_TRUE(refs.has_value()) << refs.error().message;
      EXPECT_EQ(*refs, c.refs);
    } else {
      ASSERT_FALSE(refs.has_value());
      EXPECT_EQ(refs.error().message, c.error);
    }
  }
}

// Each case breaks the valid base document in one way and expects the exact message, including the
// path to the faulty field. Positions in these paths count from zero and include entries that are
// not objects.
TEST(RouteValidation, TagReferenceErrors) {
  using Edit = std::function<void(json::Object&)>;
  // The written return type matters: without it the lambda would return a copy, and the edits
  // would not reach the document. The result of find is dereferenced unchecked, which holds
  // because the base document has these keys.
  auto outbounds = [](json::Object& d) -> json::Array& { return d.find("outbounds")->as_array(); };
  auto route = [](json::Object& d) -> json::Object& { return d.find("route")->as_object(); };
  auto set_rules = [&](json::Object& d, const char* rules) { route(d).set("rules", parse_json(rules)); };
  // The edits capture the helpers above by reference, so they cannot be plain function pointers
  // and have to run inside this test, while the helpers exist.
  struct Case {
    const char* name;
    Edit edit;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"not an object", [&](json::Object& d) { outbounds(d).push_back(Value("direct")); },
       "sing-box outbound/endpoint tag is missing"},
      {"empty tag", [&](json::Object& d) { outbounds(d).push_back(parse_json(R"({"type": "direct", "tag": ""})")); },
       "sing-box outbound/endpoint tag is missing"},
      {"endpoint without tag",
       [&](json::Object& d) { d.set("endpoints", parse_json(R"([{"type": "wireguard", "tag": 1}])")); },
       "sing-box outbound/endpoint tag is missing"},
      {"duplicate across lists",
       [&](json::Object& d) { d.set("endpoints", parse_json(R"([{"type": "wireguard", "tag": "proxy"}])")); },
       "Duplicate sing-box outbound/endpoint tag: proxy"},
      {"missing detour",
       [&](json::Object& d) { outbounds(d)[0].as_object().set("detour", Value("chain")); },
       "sing-box outbound 'proxy' references missing outbound: chain"},
      {"group member missing",
       [&](json::Object& d) {
         // "proxy" exists, so the message has to name the second member.
         outbounds(d).push_back(parse_json(R"({"type": "selector", "tag": "pick", "outbounds": ["proxy", "ghost"]})"));
       },
       "sing-box outbound 'pick' references missing outbound: ghost"},
      {"invalid detour", [&](json::Object& d) { outbounds(d)[1].as_object().set("detour", Value("")); },
       "sing-box provider outbound 'direct' has an invalid detour"},
      {"final empty", [&](json::Object& d) { route(d).set("final", Value("")); }, "sing-box route.final is invalid"},
      {"final not text", [&](json::Object& d) { route(d).set("final", Value(1)); }, "sing-box route.final is invalid"},
      {"final missing", [&](json::Object& d) { route(d).set("final", Value("ghost")); },
       "sing-box route.final references missing outbound: ghost"},
      {"rules not a list", [&](json::Object& d) { set_rules(d, "{}"); }, "sing-box route.rules is invalid"},
      {"fourth rule names a missing proxy",
       [&](json::Object& d) {
         // Renaming the outbound leaves each reference to "proxy" dangling. The final is moved
         // along so that it does not cause an error of its own. The detour of dns-remote still
         // names "proxy", so the expected message also shows that the rules are checked before the
         // DNS servers.
         outbounds(d)[0].as_object().set("tag", Value("main"));
         route(d).set("final", Value("main"));
         set_rules(d, R"([{"action": "sniff"}, "odd", {"outbound": "direct"}, {"outbound": "proxy"}])");
       },
       "sing-box route.rules[3] references missing outbound: proxy"},
      {"rule outbound not text", [&](json::Object& d) { set_rules(d, R"([{"outbound": ""}])"); },
       "sing-box route.rules[0] has an invalid outbound reference"},
      {"nested rule outbound not text",
       [&](json::Object& d) { set_rules(d, R"([{"type": "logical", "rules": [{"port": 1}, {"outbound": 5}]}])"); },
       "sing-box route.rules[0].rules[1] has an invalid outbound reference"},
      {"nested rule missing",
       [&](json::Object& d) {
         // The path follows the nesting: the second rule at the top, its first nested rule, and
         // the second rule inside that, which gives rules[1].rules[0].rules[1].
         set_rules(d, R"([{"port": 1}, {"rules": [{"rules": [{"port": 2}, {"outbound": "ghost"}]}]}])");
       },
       "sing-box route.rules[1].rules[0].rules[1] references missing outbound: ghost"},
      {"nested rules not a list", [&](json::Object& d) { set_rules(d, R"([{"type": "logical", "rules": {}}])"); },
       "sing-box route.rules[0] has invalid nested logical rules"},
      {"rule set not a list", [&](json::Object& d) { route(d).set("rule_set", Value("x")); },
       "sing-box route.rule_set is invalid"},
      {"rule set detour empty",
       [&](json::Object& d) {
         // The first entry names an existing outbound and passes, so the index in the message is
         // 1.
         route(d).set("rule_set", parse_json(R"([{"tag": "a", "download_detour": "direct"}, {"download_detour": ""}])"));
       },
       "sing-box route.rule_set[1].download_detour is invalid"},
      {"rule set detour missing",
       [&](json::Object& d) {
         route(d).set("rule_set", parse_json(R"([{"type": "remote", "tag": "a", "download_detour": "nowhere"}])"));
       },
       "sing-box route.rule_set[0].download_detour references missing outbound: nowhere"},
      {"dns detour not text",
       [&](json::Object& d) {
         // An empty array stands for a detour of the wrong type.
         d.find("dns")->as_object().find("servers")->as_array()[0].as_object().set("detour", Value(json::Array{}));
       },
       "sing-box dns.servers[0].detour is invalid"},
      {"dns detour missing",
       [&](json::Object& d) {
         // This server has no detour in the base document, so the edit adds the field.
         d.find("dns")->as_object().find("servers")->as_array()[1].as_object().set("detour", Value("ghost"));
       },
       "sing-box dns.servers[1].detour references missing outbound: ghost"},
      {"group member missing after special outbounds",
       [&](json::Object& d) {
         // The rewrite removes the three special outbounds, which moves "pick" from position 4 to
         // position 2. What the rewrite noted has to match the shortened list, which the second
         // half of the loop checks.
         for (const char* entry : {R"({"type": "block", "tag": "b"})", R"({"type": "DNS", "tag": "d"})",
                                   R"({"type": "selector", "tag": "pick", "outbounds": ["proxy", "ghost"]})",
                                   R"({"type": "dns", "tag": "d2"})"}) {
           outbounds(d).push_back(parse_json(entry));
         }
       },
       "sing-box outbound 'pick' references missing outbound: ghost"},
      {"tags are checked before the route",
       [&](json::Object& d) {
         // Two faults at once: the final is invalid and an outbound has no tag. The message has to
         // be about the tag.
         route(d).set("final", Value(""));
         outbounds(d).push_back(Value(1));
       },
       "sing-box outbound/endpoint tag is missing"},
  };
  // The unedited document has to pass first; otherwise an error below could come from the base and
  // not from the edit.
  ASSERT_TRUE(validate_sing_box_route(base_document()).has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value doc = base_document();
    c.edit(doc.as_object());
    const Status s = validate_sing_box_route(doc);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message, c.error);

    // After the rewrite, what it noted of the entries answers as the
    // document itself does.
    Value rewritten = doc;
    // The notes describe the document as this call left it, so nothing may edit it before both are
    // passed to the validation. The two results are compared with each other and not with the
    // expected message of the case.
    const RewrittenEntries noted = rewrite_legacy_sing_box_fields(rewritten);
    const Status from_document = validate_sing_box_route(rewritten);
    const Status from_notes = validate_sing_box_route(rewritten, noted);
    ASSERT_EQ(from_notes.has_value(), from_document.has_value());
    // The assertion above makes both results fail together, so both errors can be read here.
    if (!from_document) {
      EXPECT_EQ(from_notes.error().message, from_document.error().message);
    }
  }
}

// Outbounds, endpoints, the route and the DNS part are passed over when they have the wrong type,
// and so is a "servers" that is an object, even with an empty detour inside. This differs from
// route.rules and route.rule_set, where the wrong type is an error in the test above. A rule set
// entry that is a number or has no download_detour passes as well.
TEST(RouteValidation, PartsThatAreNotObjectsOrListsAreNotChecked) {
  for (const char* doc : {R"({})", R"({"outbounds": {}, "endpoints": "x", "route": [], "dns": "x"})",
                          R"({"dns": {"servers": {"detour": ""}}, "route": {"rule_set": [{"tag": "a"}, 5]}})"}) {
    SCOPED_TRACE(doc);
    const Status s = validate_sing_box_route(parse_json(doc));
    EXPECT_TRUE(s.has_value()) << s.error().message;
  }
}

// An older document with a provider's pieces in it: the special outbounds,
// legacy TUN keys, marker keys, repeated and undefined rule sets.
constexpr const char* kLegacyDocument = R"({
  "log": {"level": "warn", "timestamp": true},
  "dns": {
    "servers": [
      {"type": "https", "tag": "dns-remote", "server": "1.1.1.1", "server_port": 443, "path": "/dns-query",
       "detour": "proxy"},
      {"type": "udp", "tag": "dns-bootstrap", "server": "8.8.8.8", "server_port": 53}
    ],
    "final": "dns-remote"
  },
  "inbounds": [{"type": "tun", "tag": "tun-in", "interface_name": "Tovra", "inet4_address": "172.19.0.1/30",
                "inet6_address": "fdfe:dcba:9876::1/126", "endpoint_independent_nat": true, "mtu": 1500,
                "auto_route": true, "strict_route": false, "stack": "mixed"}],
  "outbounds": [
    {"type": "trojan", "tag": "proxy", "server": "vpn.example.com", "server_port": 443, "password": "secret",
     "domain_resolver": "provider-dns", "_raw_link": "trojan://secret@vpn.example.com:443",
     "multiplex": {"enabled": true, "protocol": "smux", "max_connections": 4},
     "tls": {"enabled": true, "server_name": "vpn.example.com", "certificate_path": "/etc/ssl/x.pem"}},
    {"type": "hysteria2", "tag": "fast", "server": "5.6.7.8", "server_port": 8443, "password": "p",
     "multiplex": {"enabled": true}, "tls": {"enabled": true, "server_name": "h.example"}},
    {"type": "selector", "tag": "select", "outbounds": ["proxy", "fast", {"type": "block"}], "default": "proxy"},
    {"type": "direct", "tag": "direct"},
    {"type": "block", "tag": "block"},
    {"type": "dns", "tag": "dns-out"}
  ],
  "route": {
    "rules": [
      {"protocol": "dns", "outbound": "dns-out"},
      {"domain_suffix": ["ads.example"], "outbound": "Block"},
      {"rule_set": ["geoip-ru", "geosite-undefined"], "outbound": "direct"},
      {"rule_set": ["geosite-undefined"], "outbound": "proxy"},
      {"type": "logical", "mode": "or", "rules": [{"rule_set": "geosite-ads"}, {"port": 853}], "outbound": "block"}
    ],
    "final": "select",
    "auto_detect_interface": true,
    "default_domain_resolver": "dns-remote"
  },
  "experimental": {"cache_file": {"enabled": true, "path": "sing-box-cache.db"}}
})";

// The provider's inline geoip-ru comes before the remote one of the same tag and has to win. Its
// marker key has to be gone from the result, so the added sets are cleaned as well. No entry
// defines geosite-undefined, which two rules of the document name.
constexpr const char* kLegacyRuleSets = R"([
  {"type": "inline", "tag": "geoip-ru", "rules": [{"ip_cidr": ["77.88.0.0/18"]}], "_provider": true},
  {"type": "remote", "tag": "geoip-ru", "format": "binary", "download_detour": "direct",
   "url": "https://example.com/geoip-ru.srs"},
  {"type": "remote", "tag": "geosite-ads", "format": "binary", "download_detour": "direct",
   "url": "https://example.com/geosite-ads.srs"}
])";

// Runs the steps together on one document, where the result of one is the input of another: the
// rules are pruned against the merged sets, and the references are validated after the special
// outbounds are gone.
TEST(FinishSingBoxConfig, LegacyDocumentIsRewritten) {
  Value doc = parse_json(kLegacyDocument);
  const Status s = finish_sing_box_config(doc, parse_json(kLegacyRuleSets).as_array());
  ASSERT_TRUE(s.has_value()) << s.error().message;
  // The expected document starts as the input, and only the four parts that change are replaced.
  // The log, the DNS part, the final and the cache settings therefore have to come through
  // untouched.
  Value expected = parse_json(kLegacyDocument);
  json::Object& e = expected.as_object();
  e.set("inbounds", parse_json(R"([{"type": "tun", "tag": "tun-in", "interface_name": "Tovra",
      "address": ["172.19.0.1/30"], "mtu": 1500, "auto_route": true, "strict_route": false, "stack": "mixed"}])"));
  // Six outbounds become four, as the block and DNS entries go. "provider-dns" is not among the
  // servers, so the resolver becomes dns-bootstrap. The trojan entry keeps multiplex, the
  // hysteria2 entry loses it, and the selector loses its inline block member.
  e.set("outbounds", parse_json(R"([
    {"type": "trojan", "tag": "proxy", "server": "vpn.example.com", "server_port": 443, "password": "secret",
     "domain_resolver": "dns-bootstrap", "multiplex": {"enabled": true, "protocol": "smux", "max_connections": 4},
     "tls": {"enabled": true, "server_name": "vpn.example.com"}},
    {"type": "hysteria2", "tag": "fast", "server": "5.6.7.8", "server_port": 8443, "password": "p",
     "tls": {"enabled": true, "server_name": "h.example"}},
    {"type": "selector", "tag": "select", "outbounds": ["proxy", "fast"], "default": "proxy"},
    {"type": "direct", "tag": "direct"}])"));
  // Five rules become four. The one that names only geosite-undefined is dropped, and the one that
  // also names geoip-ru keeps that set and gets the route action. In the logical rule the single
  // text geosite-ads becomes a list.
  e.find("route")->as_object().set("rules", parse_json(R"([
      {"protocol": "dns", "action": "hijack-dns"},
      {"domain_suffix": ["ads.example"], "action": "reject"},
      {"rule_set": ["geoip-ru"], "outbound": "direct", "action": "route"},
      {"type": "logical", "mode": "or", "rules": [{"rule_set": ["geosite-ads"]}, {"port": 853}], "action": "reject"}])"));
  e.find("route")->as_object().set("rule_set", parse_json(R"([
      {"type": "inline", "tag": "geoip-ru", "rules": [{"ip_cidr": ["77.88.0.0/18"]}]},
      {"type": "remote", "tag": "geosite-ads", "format": "binary", "download_detour": "direct",
       "url": "https://example.com/geosite-ads.srs"}])"));
  EXPECT_EQ(doc, expected) << json::to_indented(doc);
  // Stands after the comparison, so the rewrite itself is checked even where there is no core to
  // ask.
  TOVRA_SKIP_WITHOUT_SING_BOX();
  EXPECT_TRUE(test::sing_box_accepts(doc));
}

// The added sets come first and the route's own follow, and then the first entry of each tag
// stays. The order decides which definition of "shared" survives: the added one with port 2, not
// the route's with port 1.
TEST(FinishSingBoxConfig, TheRoutesOwnRuleSetsJoinTheAddedOnes) {
  // The route's list is a provider's: a remote set, and an inline one whose
  // tag an added entry also has.
  constexpr const char* kRouteSets = R"([
      {"type": "remote", "tag": "provider-remote", "format": "binary", "url": "https://rules.example.com/p.srs",
       "download_detour": "direct"},
      {"type": "inline", "tag": "shared", "rules": [{"port": 1}]}])";
  struct Case {
    const char* name;
    const char* route_sets;  // nullptr: the route has no list
    const char* added;
    const char* expected;  // the route's list afterwards
  } cases[] = {
      {"nothing added", kRouteSets, "[]",
       R"([{"type": "remote", "tag": "provider-remote", "format": "binary", "url": "https://rules.example.com/p.srs",
            "download_detour": "direct"},
           {"type": "inline", "tag": "shared", "rules": [{"port": 1}]}])"},
      // The added entry of a tag stays, as when the added list replaced the
      // route's; the route's other entries join after the added ones.
      {"sets added", kRouteSets,
       R"([{"type": "inline", "tag": "shared", "rules": [{"port": 2}]},
           {"type": "remote", "tag": "geoip-ru", "format": "binary", "url": "https://example.com/geoip-ru.srs",
            "download_detour": "direct"}])",
       R"([{"type": "inline", "tag": "shared", "rules": [{"port": 2}]},
           {"type": "remote", "tag": "geoip-ru", "format": "binary", "url": "https://example.com/geoip-ru.srs",
            "download_detour": "direct"},
           {"type": "remote", "tag": "provider-remote", "format": "binary", "url": "https://rules.example.com/p.srs",
            "download_detour": "direct"}])"},
      {"no list of its own", nullptr, R"([{"type": "inline", "tag": "shared", "rules": [{"port": 2}]}])",
       R"([{"type": "inline", "tag": "shared", "rules": [{"port": 2}]}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value doc = base_document();
    json::Object& route = doc.as_object().find("route")->as_object();
    if (c.route_sets != nullptr) route.set("rule_set", parse_json(c.route_sets));
    // One rule for each tag that may occur, plus one that no case defines. They use the reject
    // action, so they name no outbound that the validation would have to find.
    for (const char* tag : {"provider-remote", "shared", "geoip-ru", "undefined"}) {
      route.find("rules")->as_array().push_back(
          Value(json::Object{{"rule_set", Value(json::Array{Value(tag)})}, {"action", Value("reject")}}));
    }
    const Status s = finish_sing_box_config(doc, parse_json(c.added).as_array());
    ASSERT_TRUE(s.has_value()) << s.error().message;
    const Value expected = parse_json(c.expected);
    // Compares the list in order, as the order of the merge is part of what is checked.
    EXPECT_EQ(*doc.get("route")->get("rule_set"), expected) << json::to_indented(doc);
    // A rule stays exactly when the list defines the set it names.
    std::vector<std::string> named;
    for (const Value& rule : doc.get("route")->get("rules")->as_array()) {
      // The base document's own rules name no set and are skipped. The rules added above name one
      // set each, so the first element is enough.
      if (const Value* sets = rule.get("rule_set")) named.push_back(sets->as_array().at(0).as_string());
    }
    std::vector<std::string> defined;
    for (const Value& entry : expected.as_array()) defined.push_back(*entry.get_string("tag"));
    // The rules keep the order of the loop above and the sets the order of the merge, so both are
    // sorted before the comparison. With sets added, the names are provider-remote, shared,
    // geoip-ru and the tags are shared, geoip-ru, provider-remote; both sort to the same three.
    std::sort(defined.begin(), defined.end());
    std::sort(named.begin(), named.end());
    EXPECT_EQ(named, defined);
    // A plain condition, so that without a core path the loop still goes on to the remaining
    // cases.
    if (!std::string_view(test::kSingBoxPath).empty()) {
      EXPECT_TRUE(test::sing_box_accepts(doc));
    }
  }
}

// Shows that the validation sees the rewritten document: in the input an outbound tagged "block"
// exists, so checking before the rewrite would have found this reference valid. The message is
// passed on as the validation gave it.
TEST(FinishSingBoxConfig, ValidationErrorIsTheResult) {
  Value doc = parse_json(kLegacyDocument);
  // The rewrite drops the special outbound, so a detour through it dangles.
  doc.as_object().find("outbounds")->as_array()[1].as_object().set("detour", Value("block"));
  const Status s = finish_sing_box_config(doc, parse_json(kLegacyRuleSets).as_array());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "sing-box outbound 'fast' references missing outbound: block");
}

TEST(FinishSingBoxConfig, BaseDocumentIsAcceptedByTheCore) {
  TOVRA_SKIP_WITHOUT_SING_BOX();
  // The rejected form first, so that a core that accepts anything fails here.
  Value legacy = parse_json(kLegacyDocument);
  EXPECT_FALSE(test::sing_box_accepts(legacy));
  Value doc = base_document();
  ASSERT_TRUE(finish_sing_box_config(doc, {}).has_value());
  // A document already in the current form comes out equal, without even an empty rule_set added
  // to the route. This holds because its private-address rule already carries the route action,
  // which the rewrite would otherwise add.
  EXPECT_EQ(doc, base_document());
  EXPECT_TRUE(test::sing_box_accepts(doc));
}

// Some literals are split after a hex escape because the escape would take a following hex digit,
// such as the d of "dns", as part of itself.
TEST(UnicodeLowerEquals, AgreesWithTheFullLowerCase) {
  // The shortcuts (ASCII byte for byte, no lower-casing of texts that are
  // too long) must give what comparing the full lower case gives.
  const char* const texts[] = {
      "block", "BLOCK", "Block", "blocks", "bloc", "", "dns", "DNS", "dNs", "dns ", " dns", "dns-out", "DNS-OUT",
      "bloc\xe2\x84\xaa",        // Kelvin sign: lower-cases to "k"
      "\xe2\x84\xaa",             // the sign alone
      "D\xe2\x84\xaa",            // a two-code-point text that is not "dk"
      "\xc4\xb0",                  // capital I with dot: two code points in lower case
      "bloc\x80", "\x80" "dns", "\xff", "d\xc3\x8d" "s",
      "TUN", "tun", "T\xc3\x9aN",
      "\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa Germany",
      "\xe2\x84\xaa\xe2\x84\xaa\xe2\x84\xaa\xe2\x84\xaa\xe2\x84\xaa\xe2\x84\xaa",
  };
  // The targets are in lower case already, as the function lower-cases only the text. Byte lengths
  // are no proof of a difference: the Kelvin sign takes three bytes and becomes a one-byte "k", so
  // six signs, 18 bytes, equal the 6-byte "kkkkkk". A limit on the text's length has to leave room
  // for that.
  const char* const targets[] = {"block", "dns", "dns-out", "tun", "k", "kkkkkk", "proxy", ""};
  for (const char* text : texts) {
    for (const char* target : targets) {
      SCOPED_TRACE(std::string(text) + " / " + target);
      // For malformed bytes no particular result is demanded, only the same one that the full
      // lower-casing gives.
      EXPECT_EQ(unicode_lower_equals(text, target), text::unicode_lower(text) == target);
    }
  }
  // The loop would also pass if both sides missed the Kelvin sign in the same way, so one match is
  // stated outright.
  EXPECT_TRUE(unicode_lower_equals("bloc\xe2\x84\xaa", "block"));
}

}  // namespace
}  // namespace tovra::coreconfig
