/*
 * Turns server records and settings into complete sing-box configurations in memory and compares
 * selected parts with expected JSON. Small factories supply a Trojan or WireGuard record and the
 * settings; build hands them to build_sing_box_config with a fixed control API secret, and built
 * unwraps the result for tests that expect success. Tests of refusals, or of arguments build does
 * not expose, work with the Result or call the builder themselves. Provider cases start from an
 * imported document instead, because the route and the server's tag come from there. Where a
 * sing-box path is configured, two of the tests also have the real program check the document.
 */
#include "desktop/coreconfig/sing_box_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/json/reader.h"
#include "common/net/ip_address.h"
#include "common/text/path_text.h"
#include "desktop/coreconfig/messages.h"
#include "desktop/servers/config_import.h"
#include "tests/coreconfig/clash_api_secret.h"
#include "tests/coreconfig/core_check.h"
#include "tests/support/records.h"

namespace tovra::coreconfig {
namespace {

// Fills both the private and the peer public key. 44 base64 characters with one pad carry 10 * 3 +
// 2 = 32 bytes, the length a WireGuard key must have.
constexpr const char* kWgKey = "cGFzc3dvcmRwYXNzd29yZHBhc3N3b3JkcGFzc3dvcmQ=";  // 32 bytes

// A parse error is recorded without stopping the test, since a function that returns a value
// cannot use ASSERT; the caller then goes on with a default value.
json::Value parsed(std::string_view text) {
  Result<json::Value> v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().message);
  return v ? *v : json::Value();
}

// The raw tag "own" and the resolver "dns-local" are there to be replaced or kept by the builder,
// so tests can see which happened. The address is spliced into the JSON text unescaped and must
// hold no quote or backslash. The TLS name stays edge.example whatever address is given.
state::TovraServer trojan_server(std::string address = "edge.example") {
  state::TovraServer s;
  s.id = "srv-1";
  s.name = "Edge";
  s.protocol = "trojan";
  s.address = address;
  s.port = 443;
  s.raw = parsed(R"({"type":"trojan","tag":"own","server":")" + address +
                 R"(","server_port":443,"password":"pw","domain_resolver":"dns-local",
                    "tls":{"enabled":true,"server_name":"edge.example"}})");
  return s;
}

// The argument sets only the record's protocol; the raw type stays "wireguard". This lets a test
// make the two disagree.
state::TovraServer wireguard_server(std::string protocol = "WireGuard") {
  state::TovraServer s;
  s.id = "srv-2";
  s.name = "WG";
  s.protocol = std::move(protocol);
  s.address = "203.0.113.10";
  s.port = 51820;
  s.raw = parsed(std::string(R"({"type":"wireguard","server":"203.0.113.10","server_port":51820,
      "local_address":["10.7.0.2/32"],"private_key":")") + kWgKey + R"(","peer_public_key":")" + kWgKey + R"("})");
  return s;
}

// Keeps the Result, so that refusals can be examined. The address goes in twice, inside the record
// and as an argument of its own, and here both are the same.
Result<json::Value> build(const state::TovraServer& server, const state::TovraSettings& settings,
                          const std::filesystem::path& dir = "/data/config") {
  return build_sing_box_config(server, state::server_raw_tree(server), settings, dir, server.address, std::nullopt, test::kClashApiSecret);
}

// For cases that must succeed: an error is recorded with its message and a default value comes
// back, so a failed build shows up here first and not in the comparison that follows.
json::Value built(const state::TovraServer& server, const state::TovraSettings& settings) {
  Result<json::Value> r = build(server, settings);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : json::Value();
}

// The reference points into doc, so doc has to be a named value that outlives it; passing the
// result of built directly would leave it dangling.
const json::Value& first_inbound(const json::Value& doc) { return doc.get("inbounds")->as_array().at(0); }

// The lower-case spelling matters: TunInbound below shows that "Proxy" still gives a TUN inbound.
state::TovraSettings proxy_settings() {
  state::TovraSettings s = state::default_settings();
  s.connection_mode = "proxy";
  return s;
}

// Only the exact text "ipv4_only" drops the IPv6 address. The upper-case spelling gets both
// families, just as "auto" does.
TEST(SingBoxConfigTest, TunAddressesAndRouteExclusion) {
  EXPECT_EQ(tun_inbound_addresses("ipv4_only"), std::vector<std::string>{"172.19.0.1/30"});
  EXPECT_EQ(tun_inbound_addresses("IPV4_ONLY"), (std::vector<std::string>{"172.19.0.1/30", "fdfe:dcba:9876::1/126"}));
  EXPECT_EQ(tun_inbound_addresses("auto"), (std::vector<std::string>{"172.19.0.1/30", "fdfe:dcba:9876::1/126"}));

  struct Case {
    const char* address;
    std::vector<std::string> expected;
  };
  // An address is normalized before it becomes a prefix: blanks and brackets go, IPv6 is
  // lower-cased and shortened, and a trailing dot is dropped. One host is /128 for IPv6 and /32
  // for IPv4. A host name or an empty text gives an empty list, not an error.
  const Case cases[] = {
      {"  [2001:DB8:0:0::1]  ", {"2001:db8::1/128"}},
      {"203.0.113.5.", {"203.0.113.5/32"}},
      {"edge.example", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(route_exclude_for_address(c.address), c.expected);
  }
}

TEST(SingBoxConfigTest, TunInbound) {
  state::TovraSettings s = state::default_settings();
  // Below the accepted range, so the inbound must come out with 1280; the 65000 further down is
  // above it and comes out as 9000.
  s.tun_mtu = 100;
  s.strict_route = false;
  s.ip_family = "ipv4_only";
  // The server is given by IP address so that route_exclude_address appears. It keeps the core's
  // own connection to the server off the tunnel's routes, where it would otherwise loop back into
  // the tunnel.
  json::Value doc = built(trojan_server("203.0.113.5"), s);
  // The whole inbound is compared, so an unexpected extra key fails the test as much as a wrong
  // value does.
  EXPECT_EQ(first_inbound(doc), parsed(R"({"type":"tun","tag":"tun-in","interface_name":"Tovra",
      "address":["172.19.0.1/30"],"mtu":1280,"auto_route":true,"strict_route":false,"stack":"mixed",
      "route_exclude_address":["203.0.113.5/32"]})"));

  s.tun_mtu = 65000;
  s.connection_mode = "Proxy";  // not "proxy": still TUN
  doc = built(trojan_server(), s);
  EXPECT_EQ(*first_inbound(doc).get("mtu"), json::Value(9000));
  // A host name gives no exclusion key at all.
  EXPECT_EQ(first_inbound(doc).get("route_exclude_address"), nullptr);
}

TEST(SingBoxConfigTest, ProxyInboundsAndLanListener) {
  state::TovraSettings s = proxy_settings();
  // A port below 1024 is raised to 1024. The list is compared as a whole, which also shows that
  // without allow_lan the loopback listener is the only one.
  s.proxy_port = 80;
  json::Value doc = built(trojan_server(), s);
  EXPECT_EQ(*doc.get("inbounds"),
            parsed(R"([{"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":1024}])"));

  // No port follows 65535, so the LAN listener is expected to start again at 1024 and not at an
  // invalid 65536.
  s.proxy_port = 65535;
  s.allow_lan = true;
  s.socks_auth_required = true;
  // The user name loses its outer blanks, while the password is kept to the letter, inner and
  // outer blanks included.
  s.socks_username = "  lan user ";
  s.socks_password = " pass  word  ";
  // With the control API off, its port cannot push the LAN listener away from 1024, whatever the
  // default port is.
  s.clash_api_enabled = false;
  doc = built(trojan_server(), s);
  // The LAN listener comes second, after the loopback one, and only it is compared here.
  EXPECT_EQ(doc.get("inbounds")->as_array().at(1),
            parsed(R"({"type":"mixed","tag":"mixed-lan-in","listen":"0.0.0.0","listen_port":1024,
                       "users":[{"username":"lan user","password":" pass  word  "}]})"));
  // The LAN port skips the control API port while the API is on.
  s.clash_api_enabled = true;
  // Now 1024 is taken by the API, so the LAN listener moves one further, to 1025.
  s.clash_api_port = 1024;
  doc = built(trojan_server(), s);
  EXPECT_EQ(*doc.get("inbounds")->as_array().at(1).get("listen_port"), json::Value(1025));
}

// Whoever comes in through the LAN listener reaches the proxy and the
// networks beyond, never this machine: the listener's connections have their
// names resolved and those to loopback or an address of the machine are
// refused, before any other rule (sniffing, the LAN bypass, a direct rule).
TEST(SingBoxConfigTest, LanListenerConnectionsNeverReachThisMachine) {
  state::TovraSettings s = proxy_settings();
  s.allow_lan = true;
  // The LAN bypass and sniffing are on so that there are competing rules; otherwise the order
  // checked below would prove little.
  s.bypass_lan = true;
  s.sniffing = true;
  s.socks_auth_required = true;
  s.socks_username = "lan";
  s.socks_password = "a long lan password";
  // One address of each kind. A plain IPv4 address is refused as itself and in its IPv6-mapped
  // form; a mapped one is treated as the IPv4 address inside it and gives the same pair; a real
  // IPv6 address gives a single /128.
  const std::vector<net::IpAddress> own = {*net::parse_ip_address("192.168.1.5"), *net::parse_ip_address("fe80::1"),
                                           *net::parse_ip_address("::ffff:10.0.0.7"),
                                           *net::parse_ip_address("2001:db8::5")};
  const state::TovraServer server = trojan_server();
  // Called directly because build has no way to pass the machine's own addresses, the last
  // argument.
  Result<json::Value> doc = build_sing_box_config(server, server.raw.parse(), s, "/data/config", server.address,
                                                  std::nullopt, test::kClashApiSecret, std::nullopt, own);
  ASSERT_TRUE(doc) << doc.error().message;
  const json::Array& rules = doc->get("route")->get("rules")->as_array();
  // Stops the test here, as the next lines index the first three rules.
  ASSERT_GE(rules.size(), 3u);
  EXPECT_EQ(rules[0], parsed(R"({"inbound":["mixed-lan-in"],"action":"resolve"})"));
  EXPECT_EQ(rules[1], parsed(R"({"inbound":["mixed-lan-in"],"action":"reject","domain_suffix":["localhost"],
      "ip_cidr":["0.0.0.0/8","127.0.0.0/8","::/128","::1/128","::ffff:0.0.0.0/104","::ffff:127.0.0.0/104",
                 "192.168.1.5/32","::ffff:192.168.1.5/128","fe80::1/128","10.0.0.7/32","::ffff:10.0.0.7/128",
                 "2001:db8::5/128"]})"))
      << json::to_indented(rules[1]);
  // The general rules begin only here, after both LAN rules.
  EXPECT_EQ(rules[2], parsed(R"({"action":"sniff"})"));
  // An empty path means no sing-box was configured; the core check is then left out and the JSON
  // comparisons still count.
  if (!std::string_view(test::kSingBoxPath).empty()) {
    EXPECT_TRUE(test::sing_box_accepts(*doc));
  }

  // Without the LAN listener no rule names it.
  s.allow_lan = false;
  const json::Value local = built(server, s);
  for (const json::Value& rule : local.get("route")->get("rules")->as_array()) {
    EXPECT_EQ(rule.get("inbound"), nullptr) << json::to_compact(rule);
  }
}

TEST(SingBoxConfigTest, PlainOutboundIsTaggedResolvedAndMultiplexed) {
  state::TovraSettings s = state::default_settings();
  s.mux_enabled = true;
  // Zero is below the smallest useful value and has to come out as max_connections 1.
  s.mux_concurrency = 0;
  json::Value doc = built(trojan_server(), s);
  const json::Array& outbounds = doc.get("outbounds")->as_array();
  ASSERT_EQ(outbounds.size(), 2u);
  // Three members differ from the raw record: the tag "own" becomes "proxy", the resolver
  // "dns-local" becomes "dns-bootstrap" because the server is a host name, and the multiplex block
  // is added. The rest must pass through unchanged.
  EXPECT_EQ(outbounds[0], parsed(R"({"type":"trojan","tag":"proxy","server":"edge.example","server_port":443,
      "password":"pw","domain_resolver":"dns-bootstrap","tls":{"enabled":true,"server_name":"edge.example"},
      "multiplex":{"enabled":true,"protocol":"smux","max_connections":1}})"));
  EXPECT_EQ(outbounds[1], parsed(R"({"type":"direct","tag":"direct"})"));
  // Without a WireGuard server the key is absent altogether, not an empty list.
  EXPECT_EQ(doc.get("endpoints"), nullptr);

  // An IP address keeps the outbound's own resolver.
  doc = built(trojan_server("203.0.113.5"), s);
  // There is no name to look up here, so the builder has no reason to replace the resolver.
  EXPECT_EQ(*doc.get("outbounds")->as_array()[0].get_string("domain_resolver"), "dns-local");

  // A VLESS flow takes no multiplex block.
  state::TovraServer vless = trojan_server();
  // The protocol and the raw type are changed together so that the record agrees with itself.
  // Multiplexing is still on in the settings, so its absence below can only come from the server.
  vless.protocol = "vless";
  vless.raw = parsed(R"({"type":"vless","server":"edge.example","server_port":443,
      "uuid":"f381ed7d-566b-4486-beb5-99e33bf0c5d2","flow":"xtls-rprx-vision",
      "tls":{"enabled":true,"server_name":"edge.example"}})");
  doc = built(vless, s);
  EXPECT_EQ(doc.get("outbounds")->as_array()[0].get("multiplex"), nullptr);
}

TEST(SingBoxConfigTest, WireGuardServerBecomesTheProxyEndpoint) {
  state::TovraSettings s = state::default_settings();
  // Multiplexing is on so that the missing multiplex key below means the endpoint refuses it, not
  // that nobody asked for it.
  s.mux_enabled = true;
  // Two spellings of the record's protocol over the same lower-case raw type; both must lead to an
  // endpoint.
  for (const char* protocol : {"wireguard", "WireGuard"}) {
    SCOPED_TRACE(protocol);
    json::Value doc = built(wireguard_server(protocol), s);
    // Only the direct outbound is left. The endpoint takes over the tag "proxy", so whatever
    // refers to that tag still finds its target.
    EXPECT_EQ(*doc.get("outbounds"), parsed(R"([{"type":"direct","tag":"direct"}])"));
    const json::Array& endpoints = doc.get("endpoints")->as_array();
    ASSERT_EQ(endpoints.size(), 1u);
    EXPECT_EQ(*endpoints[0].get_string("tag"), "proxy");
    EXPECT_EQ(endpoints[0].get("multiplex"), nullptr);
    EXPECT_EQ(endpoints[0].get("domain_resolver"), nullptr);  // an IP address
  }
  // The raw type is compared exactly: "WireGuard" with another protocol is no
  // endpoint, and as an outbound type it is not one sing-box has.
  state::TovraServer odd = wireguard_server("socks");
  // Now the raw type has the capital letters and the protocol names something else, so neither
  // marks the record as WireGuard.
  test::set_raw_member(odd, "type", json::Value("WireGuard"));
  Result<json::Value> doc = build(odd, s);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().message, "server outbound type is not one this program runs: WireGuard");
}

TEST(SingBoxConfigTest, RefusalsInStepOrder) {
  // Each case owns a complete server record, as each block below damages its copy in a different
  // way.
  struct Case {
    const char* name;
    state::TovraServer server;
    const char* error;
  };
  std::vector<Case> cases;
  {
    state::TovraServer s = trojan_server();
    // Valid JSON, but a list where an object is needed.
    s.raw = parsed(R"([{"type":"trojan"}])");
    cases.push_back({"raw array", s, "server outbound is invalid"});
  }
  {
    state::TovraServer s = trojan_server();
    // The rest of the record is still a usable Trojan server, so the refusal shows that the stored
    // root is checked and not silently ignored.
    test::set_raw_member(s, "_sing_box_root", json::Value("not an object"));
    cases.push_back({"root not an object", s, "Stored sing-box provider root is invalid"});
  }
  {
    state::TovraServer s = trojan_server();
    // A selected tag that is present but empty counts as missing and gets its own message, before
    // any search in the profile.
    s.raw = parsed(R"({"type":"trojan","_sing_box_root":{"outbounds":[]},"_sing_box_selected_tag":""})");
    cases.push_back({"empty selected tag", s, "Selected sing-box provider outbound tag is missing"});
  }
  {
    state::TovraServer s = trojan_server();
    // A number is no tag either; it is not turned into the text "7".
    s.raw = parsed(R"({"type":"trojan","_sing_box_root":{"outbounds":[]},"_sing_box_selected_tag":7})");
    cases.push_back({"no text tag", s, "Selected sing-box provider outbound tag is missing"});
  }
  {
    state::TovraServer s = trojan_server();
    // With no selected tag stored, the outbound's own tag is used instead. "gone" therefore gets
    // as far as the search through the empty outbound list, and the message can name it.
    s.raw = parsed(R"({"type":"trojan","tag":"gone","_sing_box_root":{"outbounds":[]}})");
    cases.push_back({"selected from raw tag", s, "Selected sing-box provider outbound is missing from the profile: gone"});
  }
  {
    state::TovraServer s = trojan_server();
    // The protocol still says "trojan", so this refusal comes from the raw type alone.
    test::set_raw_member(s, "type", json::Value("amneziawg"));
    cases.push_back({"amneziawg raw", s, "AmneziaWG requires the native AWG engine"});
  }
  {
    state::TovraServer s = wireguard_server();
    // The type is right and the key is gone, so the record is recognised as WireGuard first and
    // refused for its content.
    test::erase_raw_member(s, "private_key");
    cases.push_back({"broken wireguard", s, "WireGuard private key is missing or invalid"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<json::Value> r = build(c.server, state::default_settings());
    // Reading the error of a successful Result is not allowed, so an unexpected success ends the
    // test here and the remaining cases do not run.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST(SingBoxConfigTest, ExperimentalCacheFileAndControlApi) {
  state::TovraSettings s = state::default_settings();
  // Port 0 is no usable port for the controller and is raised to 1024, as the address below shows.
  s.clash_api_port = 0;
  // Joined with the path operator so that the expected cache path has the platform's own
  // separator, like the one the builder makes.
  const std::filesystem::path dir = std::filesystem::path("/data") / "config";
  Result<json::Value> first = build(trojan_server(), s, dir);
  ASSERT_TRUE(first) << first.error().message;
  const json::Value* experimental = first->get("experimental");
  EXPECT_EQ(*experimental->get("cache_file"),
            json::Value(json::Object{{"enabled", json::Value(true)},
                                     {"path", json::Value(*text::path_text(dir / "sing-box-cache.db"))}}));
  const json::Value* api = experimental->get("clash_api");
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(*api->get_string("external_controller"), "127.0.0.1:1024");
  // The caller's secret, as given.
  EXPECT_EQ(*api->get_string("secret"), *test::kClashApiSecret);

  // A secret that could not be made fails only a build that needs it.
  const Result<std::string> missing = fail("the control API secret could not be created: no random source");
  Result<json::Value> refused =
      build_sing_box_config(trojan_server(), state::server_raw_tree(trojan_server()), s, dir, trojan_server().address, std::nullopt, missing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, missing.error().message);
  s.clash_api_enabled = false;
  EXPECT_TRUE(build_sing_box_config(trojan_server(), state::server_raw_tree(trojan_server()), s, dir, trojan_server().address, std::nullopt, missing));
  // This build has a good secret, so the missing clash_api block is the work of the setting and
  // not of the failed secret.
  Result<json::Value> off = build(trojan_server(), s, dir);
  EXPECT_EQ(off->get("experimental")->get("clash_api"), nullptr);
}

// The random source is passed in as a function, so both its failure and its bytes can be chosen.
// On failure the message is built in layers: what could not be made, which source failed, and the
// source's own error.
TEST(SingBoxConfigTest, SecretNeedsTheRandomSource) {
  Result<std::string> failed = make_clash_api_secret([](std::span<std::uint8_t>) -> Status {
    return fail("getrandom failed");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "the control API secret could not be created: the system random source failed; getrandom failed");

  // With every bit set, the bits that are forced stand out. The version turns ff into 4f, which
  // gives "4fff", and the variant turns ff into bf, which gives "bfff"; all other digits stay f.
  Result<std::string> ones = make_clash_api_secret([](std::span<std::uint8_t> out) -> Status {
    for (std::uint8_t& b : out) b = 0xff;
    return ok();
  });
  ASSERT_TRUE(ones);
  EXPECT_EQ(*ones, "ffffffff-ffff-4fff-bfff-ffffffffffff");
}

TEST(SingBoxConfigTest, ProviderRuleSetWinsOverTheBuiltInOneOfTheSameTag) {
  state::TovraSettings s = state::default_settings();
  // block_ads brings in the built-in set whose tag the provider's set copies, and provider_route
  // lets the provider's set in. Both are needed for the clash.
  s.block_ads = true;
  s.provider_route = true;
  state::TovraServer server = trojan_server();
  // Of type inline, so that the type tells which of the two sets was kept.
  server.provider_rule_set = parsed(R"([{"type":"inline","tag":"geosite-category-ads-all",
                                         "rules":[{"domain_suffix":["ads.example"]}]}])");
  json::Value doc = built(server, s);
  const json::Value* rule_sets = doc.get("route")->get("rule_set");
  ASSERT_NE(rule_sets, nullptr);
  int matching = 0;
  for (const json::Value& e : rule_sets->as_array()) {
    if (*e.get_string("tag") != "geosite-category-ads-all") continue;
    ++matching;
    EXPECT_EQ(*e.get_string("type"), "inline");
  }
  // Exactly one: zero would mean both were lost, and two would leave a rule that names the tag
  // with two meanings.
  EXPECT_EQ(matching, 1);
}

// A provider server's route is read from the document's tree it was derived
// from when the server carries the document's own text, and from the
// server's text otherwise: the same text builds the same configuration
// either way, and a route of the server's own (an earlier version wrote one
// per server) is the one that counts.
TEST(SingBoxConfigTest, AProvidersRouteBuildsTheSameFromTheDocumentAsFromItsText) {
  state::TovraSettings settings = proxy_settings();
  settings.provider_route = true;
  settings.routing_profile = "provider";
  // Only the two Trojan outbounds become servers; the selector and the direct outbound do not. The
  // rules mix sing-box members with the field style of Xray ("type": "field", outboundTag,
  // geosite: and geoip: entries), so the conversion is covered as well.
  const std::vector<state::TovraServer> servers = servers::import_sing_box_config(parsed(R"({"outbounds": [
      {"type": "selector", "tag": "Proxy", "outbounds": ["node", "other"], "default": "other"},
      {"type": "trojan", "tag": "node", "server": "edge.example", "server_port": 443, "password": "pw",
       "tls": {"enabled": true, "server_name": "edge.example"}},
      {"type": "trojan", "tag": "other", "server": "other.example", "server_port": 443, "password": "pw",
       "tls": {"enabled": true, "server_name": "other.example"}},
      {"type": "direct", "tag": "direct"}],
    "route": {"final": "Proxy", "rule_set": [{"type": "remote", "tag": "ads", "format": "binary",
                                              "url": "https://rules.example.com/ads.srs"}],
      "rules": [{"rule_set": ["ads"], "action": "reject"},
                {"type": "field", "domain": ["geosite:google", "full:a.example", "b.example"], "outboundTag": "other"},
                {"type": "field", "ip": ["geoip:private", "198.51.100.0/24"], "port": "53,1000-2000",
                 "outboundTag": "direct"},
                {"type": "logical", "mode": "or", "rules": [{"domain_suffix": ["c.example"]},
                                                            {"network": ["udp"], "mode": "x"}], "outbound": "node"}]}})"));
  ASSERT_EQ(servers.size(), 2u);
  const state::TovraServer& shared = servers[0];
  ASSERT_TRUE(shared.document);
  // The premise of the comparison: if the server did not share the document's text, both builds
  // would go the same way and their equality would show nothing.
  ASSERT_TRUE(shared.provider_route.shares_text(shared.document->route));
  const json::Value from_tree = built(shared, settings);

  state::TovraServer own_text = shared;
  // Parsing and storing the route again gives the same JSON in a text of its own, which is what
  // sends the builder down the other path.
  own_text.provider_route = json::CompactValue(shared.provider_route.parse());
  ASSERT_FALSE(own_text.provider_route.shares_text(shared.document->route));
  // Compared as text, so a difference is readable in the failure output.
  EXPECT_EQ(json::to_indented(built(own_text, settings)), json::to_indented(from_tree));
  const json::Array& rules = from_tree.get("route")->get("rules")->as_array();
  // The field rule in sing-box terms: "full:a.example" becomes an exact domain, the bare
  // "b.example" a domain suffix, and "geosite:google" the rule set geosite-google. outboundTag
  // becomes outbound, and the action "route" is written out. The search covers all rules, as the
  // builder adds others around it.
  EXPECT_NE(std::find(rules.begin(), rules.end(),
                      parsed(R"({"domain": ["a.example"], "domain_suffix": ["b.example"],
                                 "rule_set": ["geosite-google"], "outbound": "other", "action": "route"})")),
            rules.end())
      << json::to_indented(from_tree);

  state::TovraServer own_route = shared;
  // The document pointer is still set and still holds the old route, so this record tempts the
  // builder to read the wrong one.
  own_route.provider_route = parsed(R"({"final": "Proxy", "rules": [{"domain_suffix": ["own.example"],
                                                                       "outbound": "direct"}]})");
  const json::Value built_own = built(own_route, settings);
  const json::Array& own_rules = built_own.get("route")->get("rules")->as_array();
  EXPECT_NE(std::find(own_rules.begin(), own_rules.end(),
                      parsed(R"({"domain_suffix": ["own.example"], "outbound": "direct", "action": "route"})")),
            own_rules.end())
      << json::to_indented(built_own);
  // The own route must replace the document's, not join it. b.example and c.example occur only in
  // the document's rules, so either one here would mean the two were mixed.
  for (const json::Value& rule : own_rules) {
    const std::string text = json::to_compact(rule);
    EXPECT_EQ(text.find("b.example"), std::string::npos) << text;
    EXPECT_EQ(text.find("c.example"), std::string::npos) << text;
  }
}

// A provider's reject rule over its own remote rule set keeps working
// whatever other rule sets the configuration has: the built-in ones of the
// settings, the provider's inline ones.
TEST(SingBoxConfigTest, AProvidersRemoteRuleSetAndTheRuleOverItStay) {
  // The provider asks for a direct download on purpose; the test below expects that wish to be
  // overruled.
  constexpr const char* kBlocked = R"({"type": "remote", "tag": "provider-blocked", "format": "binary",
      "url": "https://rules.example.com/blocked.srs", "download_detour": "direct"})";
  constexpr const char* kInline = R"({"type": "inline", "tag": "provider-inline",
      "rules": [{"domain_suffix": ["inline.example"]}]})";
  // Both switches in all four combinations, so a fault that needs one kind of rule set, or both
  // together, is seen.
  struct Case {
    const char* name;
    bool block_ads;       // a built-in rule set
    bool inline_set;      // an inline set of the provider's, with a rule over it
  } cases[] = {
      {"no other rule set", false, false},
      {"a built-in rule set", true, false},
      {"an inline rule set", false, true},
      {"both", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state::TovraSettings settings = proxy_settings();
    settings.provider_route = true;
    settings.routing_profile = "provider";
    settings.block_ads = c.block_ads;
    // Each optional piece brings its own comma, the set before itself and the rule after itself,
    // so the JSON stays valid when either is empty.
    const std::string sets = std::string("[") + kBlocked + (c.inline_set ? std::string(", ") + kInline : "") + "]";
    const std::string inline_rule = c.inline_set ? R"({"rule_set": ["provider-inline"], "outbound": "direct"}, )" : "";
    const std::vector<state::TovraServer> servers = servers::import_sing_box_config(parsed(R"({"outbounds": [
        {"type": "trojan", "tag": "node", "server": "edge.example", "server_port": 443, "password": "pw",
         "tls": {"enabled": true, "server_name": "edge.example"}},
        {"type": "direct", "tag": "direct"}],
      "route": {"rule_set": )" + sets + R"(, "rules": [)" + inline_rule +
        R"({"rule_set": ["provider-blocked"], "action": "reject"}]}})"));
    ASSERT_EQ(servers.size(), 1u);
    const json::Value doc = built(servers[0], settings);
    const json::Value* route = doc.get("route");
    ASSERT_NE(route, nullptr);

    std::vector<std::string> tags;
    for (const json::Value& e : route->get("rule_set")->as_array()) {
      tags.push_back(*e.get_string("tag"));
      if (tags.back() == "provider-blocked") {
        // Fetched through the selected server, never direct as the provider asked.
        json::Value expected = parsed(kBlocked);
        // A server from a provider document is reached under its own tag, "node", where a plain
        // record gets "proxy". Everything else in the set must stay as the provider wrote it.
        expected.as_object().set("download_detour", json::Value("node"));
        EXPECT_EQ(e, expected);
      }
    }
    // Counting catches a set that was lost as well as one that was added twice. The other two sets
    // must appear exactly when their switch is on.
    EXPECT_EQ(std::count(tags.begin(), tags.end(), "provider-blocked"), 1);
    EXPECT_EQ(std::count(tags.begin(), tags.end(), "geosite-category-ads-all"), c.block_ads ? 1 : 0);
    EXPECT_EQ(std::count(tags.begin(), tags.end(), "provider-inline"), c.inline_set ? 1 : 0);

    const json::Array& rules = route->get("rules")->as_array();
    // Compares whole rules, so a rule with an additional or altered member does not count as
    // found.
    const auto has_rule = [&](const char* text) { return std::find(rules.begin(), rules.end(), parsed(text)) != rules.end(); };
    EXPECT_TRUE(has_rule(R"({"rule_set": ["provider-blocked"], "action": "reject"})")) << json::to_indented(*route);
    if (c.inline_set) {
      // The provider's rule had only an outbound; the builder adds the action "route". The reject
      // rule already had its action and stays as it was.
      EXPECT_TRUE(has_rule(R"({"rule_set": ["provider-inline"], "outbound": "direct", "action": "route"})"))
          << json::to_indented(*route);
    }
    if (!std::string_view(test::kSingBoxPath).empty()) {
      EXPECT_TRUE(test::sing_box_accepts(doc));
    }
  }
}

}  // namespace
}  // namespace tovra::coreconfig
