#include "desktop/servers/server_identity.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <utility>
#include <optional>
#include <string>
#include <vector>

#include "common/json/reader.h"
#include "common/text/text.h"
#include "desktop/servers/config_import.h"
#include "desktop/servers/share_link.h"
#include "desktop/state/records/canonical_json.h"
#include "tests/support/records.h"

namespace tovra::servers {
namespace {

using state::digest_text_of;

TovraServer vless_server(const std::string& id, const std::string& host) {
  TovraServer s = test::outbound_server(id, host);
  s.country_code = "DE";
  s.flag = "de";
  return s;
}

json::Value parse(std::string_view text) { return *json::parse(text); }

TEST(ServerFingerprint, IsTheDigestOfTheCanonicalIdentity) {
  TovraServer s = vless_server("srv-1", "x");
  s.protocol = " VLESS ";
  s.address = " [2001:DB8::1] ";
  s.provider_rule_set = parse(R"({"k":1})");
  s.raw = parse(R"({"type":"vless","tag":"proxy","_raw_link":"vless://x","inner":{"tag":"kept"}})");
  EXPECT_EQ(server_fingerprint(s),
            digest_text_of(R"({"address":"2001:db8::1","port":443,"protocol":"vless","provider_route":null,)"
                           R"("provider_rule_set":{"k":1},"raw":{"inner":{"tag":"kept"},"type":"vless"}})"));

  // Only the top-level tag and link go, whatever stands around them.
  const struct {
    const char* raw;
    const char* identity_raw;
  } cases[] = {
      {R"({"tag":"t"})", "{}"},
      {R"({"ta":1,"tag":2,"tag0":3,"_raw_linkx":4,"_raw_link":"x"})", R"({"_raw_linkx":4,"ta":1,"tag0":3})"},
      {R"({"a":{"tag":1},"tag":{"deep":[{"tag":2}]},"z":-0.0,"e":"\u00e9\"\\"})", R"({"a":{"tag":1},"e":"é\"\\","z":-0.0})"},
      {R"([{"tag":1}])", R"([{"tag":1}])"},
      {R"("text")", R"("text")"},
      {"{}", "{}"},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    s.raw = parse(c.raw);
    EXPECT_EQ(server_fingerprint(s),
              digest_text_of(std::string(R"({"address":"2001:db8::1","port":443,"protocol":"vless","provider_route":null,)"
                                         R"("provider_rule_set":{"k":1},"raw":)") +
                             c.identity_raw + "}"));
  }
}

// The digest is taken over the identity's pieces as they lie, the provider's
// routing among them: it must be the digest of the one text they make, for
// plain and provider servers, with and without rule sets, whether the load
// made the fingerprint or a question of the run does.
TEST(ServerFingerprint, IsTheDigestOfTheWholeIdentityTextForEveryKindOfServer) {
  // A route long enough to cross many of the hash's 64-byte blocks, with
  // escapes and text outside ASCII in it.
  std::string rules = R"({"rules":[{"action":"sniff"})";
  for (int i = 0; i < 300; ++i) {
    rules += R"(,{"domain_suffix":["s)" + std::to_string(i) + R"(.example.org","\u00e9\"q\""],"outbound":"proxy"})";
  }
  rules += R"(],"final":"proxy"})";
  const std::string sets = R"([{"tag":"geoip-ru","type":"remote","format":"binary","url":"https://r.example/a.srs"}])";
  const std::string document = R"({"outbounds":[{"type":"vless","tag":"NL 1","server":"nl1.example.net",)"
                               R"("server_port":443,"uuid":"11111111-2222-4333-8444-555555555555"}],"route":)" +
                               rules.substr(0, rules.size() - 1) + R"(,"rule_set":)" + sets + "}}";
  const auto imported = import_config_text(document);
  ASSERT_TRUE(imported) << imported.error().message;
  ASSERT_EQ(imported->size(), 1u);
  ASSERT_FALSE(imported->front().provider_route.is_null());
  ASSERT_FALSE(imported->front().provider_rule_set.is_null());

  TovraServer with_route = vless_server("srv-2", "route.example.net");
  with_route.provider_route = parse(rules);
  TovraServer with_sets = vless_server("srv-3", "Sets.Example.NET.");
  with_sets.provider_rule_set = parse(sets);
  const struct {
    const char* label;
    TovraServer server;
  } cases[] = {
      {"share link", *parse_share_link("vless://11111111-2222-4333-8444-555555555555@a.example.net:443"
                                       "?security=tls&sni=a.example.net#A",
                                       0)},
      {"plain outbound", vless_server("srv-1", "plain.example.net")},
      {"route, no rule sets", with_route},
      {"rule sets, no route", with_sets},
      {"provider document", imported->front()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string raw;
    c.server.raw.write_without(raw, {"tag", "_raw_link"});
    std::string address;
    json::write_string(address, normalize_host(c.server.address));
    const std::string whole = "{\"address\":" + address + ",\"port\":" + std::to_string(c.server.port) +
                              ",\"protocol\":\"" + text::ascii_lower(text::trim(c.server.protocol)) +
                              "\",\"provider_route\":" + std::string(c.server.provider_route.text()) +
                              ",\"provider_rule_set\":" + std::string(c.server.provider_rule_set.text()) +
                              ",\"raw\":" + raw + "}";
    EXPECT_EQ(server_fingerprint(c.server), digest_text_of(whole));
    EXPECT_EQ(server_fingerprint(normalize_loaded_servers({c.server}).front()), digest_text_of(whole));
  }
}

TEST(ServerFingerprint, DependsOnlyOnWhatTheServerConnectsTo) {
  const TovraServer base = vless_server("srv-1", "a");
  struct Case {
    const char* label;
    std::function<void(TovraServer&)> change;
    bool same;
  };
  const Case cases[] = {
      {"display members", [](TovraServer& s) {
         s.id = "other"; s.order = 9; s.name = "Renamed"; s.tag = "t"; s.country_code = "FR"; s.flag = "fr";
         s.ping = 20; s.available = false;
       }, true},
      {"tag and share link of raw",
       [](TovraServer& s) {
         test::set_raw_member(s, "tag", "x");
         test::set_raw_member(s, "_raw_link", "vless://changed");
       },
       true},
      {"protocol case and blanks", [](TovraServer& s) { s.protocol = " VLESS\t"; }, true},
      {"host case and brackets", [](TovraServer& s) { s.address = " [A.Example.NET] "; }, true},
      {"host final dots", [](TovraServer& s) { s.address = "a.example.NET.."; }, true},
      {"bracket before a final dot stays", [](TovraServer& s) { s.address = "[a.example.net]."; }, false},
      {"port", [](TovraServer& s) { s.port = 8443; }, false},
      {"address", [](TovraServer& s) { s.address = "b.example.net"; }, false},
      {"outbound member", [](TovraServer& s) { test::set_raw_member(s, "uuid", "other"); }, false},
      {"other marker of raw", [](TovraServer& s) { test::set_raw_member(s, "_xray_root", true); }, false},
      {"nested tag of raw", [](TovraServer& s) { test::set_raw_member(s, "tls", parse(R"({"tag":"x"})")); }, false},
      {"empty provider route", [](TovraServer& s) { s.provider_route = json::Value(json::Object{}); }, false},
      {"raw not an object", [](TovraServer& s) { s.raw = "vless"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TovraServer changed = base;
    c.change(changed);
    EXPECT_EQ(server_fingerprint(changed) == server_fingerprint(base), c.same);
  }
  EXPECT_EQ(server_fingerprint(base).size(), 64u);
}

// The search skips candidates whose protocol, host or port differ before
// digesting; it must still find every spelling the fingerprint folds.
TEST(SameServer, FindsTheFirstCandidateWithTheFingerprint) {
  TovraServer base = vless_server("srv-1", "a");
  base.address = "A.Example.NET";
  base.protocol = "VLESS";
  const auto variant = [&](const std::string& id, const std::function<void(TovraServer&)>& change) {
    TovraServer v = base;
    v.id = id;
    change(v);
    return v;
  };
  const std::vector<TovraServer> candidates = {
      variant("other-port", [](TovraServer& v) { v.port = 8443; }),
      variant("other-host", [](TovraServer& v) { v.address = "b.example.net"; }),
      variant("other-protocol", [](TovraServer& v) { v.protocol = "trojan"; }),
      variant("other-outbound", [](TovraServer& v) { test::set_raw_member(v, "uuid", "rotated"); }),
      variant("spelled-host", [](TovraServer& v) { v.address = " [a.example.net.] "; }),
      variant("spelled-protocol", [](TovraServer& v) { v.protocol = " vless "; }),
  };
  EXPECT_EQ(find_same_server_id(base, candidates), "spelled-host");
  // Each candidate alone: found exactly when the digests agree.
  for (const TovraServer& c : candidates) {
    SCOPED_TRACE(c.id);
    const bool same = server_fingerprint(c) == server_fingerprint(base);
    EXPECT_EQ(find_same_server_id(base, {c}), same ? std::optional<std::string>(c.id) : std::nullopt);
  }
  EXPECT_EQ(find_same_server_id(base, {}), std::nullopt);
}

TEST(ReplacementServer, FollowsFingerprintThenNameThenNonPositionalId) {
  const TovraServer previous = vless_server("srv-2", "a");
  TovraServer same_name = previous;  // same protocol, address, port and name, other outbound
  same_name.id = "srv-1";
  same_name.name = " SERVER a ";
  test::set_raw_member(same_name, "uuid", "rotated");
  TovraServer same_fingerprint = previous;
  same_fingerprint.id = "srv-7";
  same_fingerprint.name = "Renamed";
  TovraServer unrelated = vless_server("srv-2", "z");
  TovraServer custom = vless_server("custom", "y");

  struct Case {
    const char* label;
    const TovraServer* previous;
    std::optional<std::string> previous_id;
    std::vector<TovraServer> candidates;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"fingerprint before name", &previous, "srv-2", {same_name, same_fingerprint}, "srv-7"},
      {"name, address and port", &previous, "srv-2", {unrelated, same_name}, "srv-1"},
      {"positional id is not followed", &previous, "srv-2", {unrelated}, std::nullopt},
      {"positional id without server", nullptr, "srv-2", {unrelated}, std::nullopt},
      {"own id is followed", nullptr, "custom", {unrelated, custom}, "custom"},
      {"own id, server changed", &previous, "custom", {custom}, "custom"},
      {"nothing matches", &previous, "gone", {unrelated, custom}, std::nullopt},
      {"no previous at all", nullptr, std::nullopt, {unrelated}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(find_replacement_server_id(c.previous, c.previous_id, c.candidates), c.expected);
  }
}

TEST(ReplacementServer, PositionalIds) {
  for (const char* id : {"srv-1", "srv-01", "srv-100000"}) EXPECT_TRUE(is_positional_server_id(id)) << id;
  for (const char* id : {"srv-", "srv-1a", "SRV-1", " srv-1", "srv-1 ", "server-1", "srv--1"}) {
    EXPECT_FALSE(is_positional_server_id(id)) << id;
  }
}


TEST(NormalizeHost, TrimsBracketsDotsAndLowersFully) {
  const std::pair<const char*, const char*> cases[] = {
      {" [2001:DB8::1] ", "2001:db8::1"},
      {"Example.COM..", "example.com"},
      {"[::1].", "::1]"},  // the dot stops the bracket removal
      {"][x.example]]", "x.example"},
      {"\u00C4BC.Example", "\u00E4bc.example"},
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},  // final sigma
      {"   ", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_host(in), want) << in;
}

TEST(ServerDedupeKey, FoldsAsciiOnlyAndKeepsBrackets) {
  struct Case {
    const char* protocol;
    const char* address;
    std::uint16_t port;
    const char* key;
  };
  const Case cases[] = {
      {" VLESS ", "Example.COM.", 443, "vless|example.com|443"},
      {"vless", "[2001:DB8::1]", 8443, "vless|[2001:db8::1]|8443"},
      {"trojan", "\u00C4b.Example.", 1, "trojan|\u00C4b.example|1"},
  };
  for (const Case& c : cases) {
    TovraServer s = vless_server("srv-1", "x");
    s.protocol = c.protocol;
    s.address = c.address;
    s.port = c.port;
    EXPECT_EQ(server_dedupe_key(s), c.key) << c.address;
  }
  // The fingerprint folds what the key keeps apart.
  TovraServer a = vless_server("srv-1", "x"), b = a;
  a.address = "[2001:DB8::1]";
  b.address = "2001:db8::1.";
  EXPECT_EQ(server_fingerprint(a), server_fingerprint(b));
  EXPECT_NE(server_dedupe_key(a), server_dedupe_key(b));
  a.address = "\u00C4.example";
  b.address = "\u00E4.example";
  EXPECT_EQ(server_fingerprint(a), server_fingerprint(b));
  EXPECT_NE(server_dedupe_key(a), server_dedupe_key(b));
}

TEST(NameScore, LengthCappedPlusFourPerLetter) {
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"DE 1", 12},
      {std::string(150, 'a'), 700},
      {"   \t", 0},
      {"\u0420\u043E\u0441\u0441\u0438\u044F", 12 + 6 * 4},      // Cyrillic: 2 bytes each
      {"\U0001F1E9\U0001F1EA 1!", 11},                            // flags, digits, punctuation
      {" x ", 5},
  };
  for (const auto& [name, score] : cases) EXPECT_EQ(name_score(name), score) << name;
}

TEST(ServersDiffer, AbsentAndPresent) {
  const TovraServer a = vless_server("srv-1", "a");
  TovraServer renamed = a;
  renamed.name = "other";
  const TovraServer b = vless_server("srv-2", "b");
  EXPECT_FALSE(servers_differ(nullptr, nullptr));
  EXPECT_TRUE(servers_differ(nullptr, &a));
  EXPECT_TRUE(servers_differ(&a, nullptr));
  EXPECT_FALSE(servers_differ(&a, &renamed));
  EXPECT_TRUE(servers_differ(&a, &b));
}

TEST(CollectServerFingerprints, LaterDuplicateIdWins) {
  const TovraServer a = vless_server("srv-1", "a");
  const TovraServer b = vless_server("srv-1", "b");
  const TovraServer c = vless_server("srv-3", "c");
  FingerprintMap map{{"kept", "x"}};
  collect_server_fingerprints({a, b, c}, map);
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(map.at("kept"), "x");
  EXPECT_EQ(map.at("srv-1"), server_fingerprint(b));
  EXPECT_EQ(map.at("srv-3"), server_fingerprint(c));
}

// ---- re-derivation from stored links ------------------------------------------

constexpr std::string_view kLink =
    "vless://0b6c5a1e-8d3f-4e0a-9c2b-7f1e5d4c3b2a@a.example.net:443?security=tls&sni=a.example.net#Node";

// A stored server as an older build wrote it: the link is kept, `raw` lacks
// what the parser writes today.
TovraServer stored_link_server() {
  TovraServer s = vless_server("srv-1", "x");
  s.protocol = "vless";
  s.address = "a.example.net";
  s.port = 443;
  s.name = "My name";
  s.raw = parse(R"({"type":"vless","server":"a.example.net","server_port":443,"uuid":"old"})");
  test::set_raw_member(s, "_raw_link", std::string(kLink));
  return s;
}

TEST(ReparseRawLink, AcceptsOnlyTheStoredEndpoint) {
  const TovraServer stored = stored_link_server();
  std::optional<TovraServer> parsed = reparse_raw_link(stored);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed->raw.parse().get_string("uuid"), "0b6c5a1e-8d3f-4e0a-9c2b-7f1e5d4c3b2a");
  EXPECT_EQ(resolve_fingerprint_raw(stored), parsed->raw);

  struct Case {
    const char* label;
    std::function<void(TovraServer&)> change;
  };
  const Case refused[] = {
      {"other address", [](TovraServer& s) { s.address = "b.example.net"; }},
      {"address case differs", [](TovraServer& s) { s.address = "A.example.net"; }},
      {"other port", [](TovraServer& s) { s.port = 8443; }},
      {"other protocol", [](TovraServer& s) { s.protocol = "trojan"; }},
      {"link not a string", [](TovraServer& s) { test::set_raw_member(s, "_raw_link", 5); }},
      {"link does not parse", [](TovraServer& s) { test::set_raw_member(s, "_raw_link", "vless://"); }},
      {"raw not an object", [](TovraServer& s) { s.raw = std::string(kLink); }},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.label);
    TovraServer s = stored;
    c.change(s);
    EXPECT_FALSE(reparse_raw_link(s).has_value());
    EXPECT_EQ(resolve_fingerprint_raw(s), s.raw);
  }
}

TEST(ReparseRawLink, AChangedLinkChangesTheFingerprint) {
  TovraServer a = stored_link_server();
  TovraServer b = a;
  test::set_raw_member(b, "_raw_link", std::string(kLink).replace(kLink.find("sni=a"), 5, "sni=z"));
  EXPECT_EQ(*a.raw.parse().get_string("uuid"), *b.raw.parse().get_string("uuid"));
  EXPECT_NE(server_fingerprint(a), server_fingerprint(b));
  // The re-parsed outbound is what is hashed, not the stale stored one.
  TovraServer fresh = a;
  fresh.raw = reparse_raw_link(a)->raw;
  EXPECT_EQ(server_fingerprint(a), server_fingerprint(fresh));
}

TEST(NormalizeLoadedServers, RederivesRawAndFillsBlankCountries) {
  TovraServer linked = stored_link_server();
  linked.country_code = "FR";
  linked.flag = "x";
  TovraServer moved = stored_link_server();
  moved.address = "b.example.net";  // the link now names another host
  TovraServer blank_code = vless_server("srv-3", "x");
  blank_code.name = "Server in Germany";
  blank_code.country_code = "   ";
  blank_code.flag = "\U0001F1EB\U0001F1F7";
  TovraServer blank_flag = vless_server("srv-4", "x");
  blank_flag.name = "plain";
  blank_flag.address = "node7.example.com";
  blank_flag.country_code = "DE";
  blank_flag.flag = "";

  const std::vector<TovraServer> out = normalize_loaded_servers({linked, moved, blank_code, blank_flag});
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].raw, reparse_raw_link(linked)->raw);
  EXPECT_EQ(out[0].name, "My name");  // only `raw` comes from the link
  EXPECT_EQ(out[0].id, "srv-1");
  EXPECT_EQ(out[0].country_code, "FR");
  EXPECT_EQ(out[1].raw, moved.raw);
  EXPECT_EQ(out[2].country_code, "DE");
  EXPECT_EQ(out[2].flag, "\U0001F1E9\U0001F1EA");
  EXPECT_EQ(out[3].country_code, "VPN");
  EXPECT_EQ(out[3].flag, "\U0001F310");
}

// A value the link gives again stays the one loaded: replacing each of a
// long list's values by an equal copy left the loaded ones freed between the
// records, megabytes of holes that stayed resident.
TEST(NormalizeLoadedServers, KeepsTheLoadedValueWhenTheLinkGivesTheSameOne) {
  TovraServer same = stored_link_server();
  same.raw = reparse_raw_link(same)->raw;
  std::vector<TovraServer> list{same, stored_link_server()};
  const char* loaded = list[0].raw.text().data();
  ASSERT_NE(list[1].raw, reparse_raw_link(list[1])->raw) << "the second tree is stale";
  const std::vector<TovraServer> out = normalize_loaded_servers(std::move(list));
  EXPECT_EQ(out[0].raw.text().data(), loaded);
  EXPECT_EQ(out[0].raw, same.raw);
  EXPECT_EQ(out[1].raw, reparse_raw_link(stored_link_server())->raw);
}

TEST(NormalizeLoadedServers, ALongListComesOutAsEachServerAlone) {
  // Long enough to be shared out among threads; every fourth server's link
  // names another host, every third has no country.
  std::vector<TovraServer> list;
  for (int i = 0; i < 4501; ++i) {
    TovraServer s = stored_link_server();
    s.id = "srv-" + std::to_string(i + 1);
    s.order = static_cast<std::uint64_t>(i);
    if (i % 4 == 0) s.address = "other" + std::to_string(i) + ".example.net";
    if (i % 3 == 0) s.country_code.clear();
    list.push_back(std::move(s));
  }
  const std::vector<TovraServer> out = normalize_loaded_servers(list);
  ASSERT_EQ(out.size(), list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::vector<TovraServer> alone = normalize_loaded_servers({list[i]});
    ASSERT_EQ(out[i], alone[0]) << i;
  }
}

// A link is parsed once a run: a record the import or the load just parsed
// is taken as its link gives it, but only while it is still that parse.
// Each case's record must read as one whose link is parsed afresh.
TEST(NormalizeLoadedServers, AParseOfThisRunIsTakenOnlyWhileTheRecordIsIt) {
  // No name: the tag counts the link's position in its list.
  const std::string unnamed(kLink.substr(0, kLink.find('#')));
  const auto parsed_at = [&](std::uint64_t position) { return *parse_share_link(unnamed, position); };
  struct Case {
    const char* label;
    std::function<void(TovraServer&)> change;
  };
  const Case cases[] = {
      {"as imported", [](TovraServer&) {}},
      {"moved in the list", [](TovraServer& s) { s.order = 5; }},
      {"raw replaced by a stale outbound", [](TovraServer& s) { test::set_raw_member(s, "uuid", "old"); }},
      {"raw replaced by an equal one", [](TovraServer& s) { s.raw = s.raw.parse(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TovraServer s = parsed_at(0);
    c.change(s);
    // The same record as a file gives it, which no parse of this run made.
    std::string listed;
    state::write_servers_compact(listed, {s});
    const TovraServer read = state::parse_servers_json(listed)->front();
    EXPECT_EQ(server_fingerprint(s), server_fingerprint(read));
    const TovraServer normalized = normalize_loaded_servers({s}).front();
    EXPECT_EQ(normalized.raw, normalize_loaded_servers({read}).front().raw);
    EXPECT_EQ(normalized.raw, parsed_at(s.order).raw);
    EXPECT_EQ(server_fingerprint(normalized), server_fingerprint(parsed_at(0)));
  }
}

// An import numbers its servers again after a refused line, so a kept
// server sits before the position its link was parsed at. A link that
// names itself gives the same outbound at any position: its parse is kept
// (not made again at the new one); an unnamed link's tag counts its new
// position. Either way the record is what its link gives where it now is.
TEST(NormalizeLoadedServers, AMovedLinkIsParsedAgainOnlyWhenItsPositionNamesIt) {
  const std::string vmess_named = "vmess://" + text::base64_encode(R"({"ps":"V","add":"v.example.net","port":"443",)"
                                                                    R"("id":"0b6c5a1e-8d3f-4e0a-9c2b-7f1e5d4c3b2a"})");
  const std::string vmess_unnamed = "vmess://" + text::base64_encode(R"({"add":"v.example.net","port":"443",)"
                                                                      R"("id":"0b6c5a1e-8d3f-4e0a-9c2b-7f1e5d4c3b2a"})");
  // Fifteen bytes: base64 without padding, as the user-info is written.
  const std::string ss = "ss://" + text::base64_encode("aes-256-gcm:pw1") + "@s.example.net:8388";
  const std::string unnamed_vless(kLink.substr(0, kLink.find('#')));
  struct Case {
    const char* label;
    std::string link;
    bool kept;  // the import's parse holds at the new position
  };
  const Case cases[] = {
      {"VLESS named", std::string(kLink), true},
      {"VLESS unnamed", unnamed_vless, false},
      {"VLESS named as an unnamed one is there", unnamed_vless + "#VLESS%20%233", false},
      {"VLESS named as an unnamed one is elsewhere", unnamed_vless + "#VLESS%20%239", true},
      {"Trojan named", "trojan://secret@t.example.net:443#T", true},
      {"VMess named", vmess_named, true},
      {"VMess unnamed", vmess_unnamed, false},
      {"Shadowsocks named", ss + "#S", true},
      {"Shadowsocks unnamed", ss, false},
  };
  constexpr std::uint64_t kParsedAt = 2;
  constexpr std::uint64_t kNow = 1;  // one line before it was refused
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TovraServer s = *parse_share_link(c.link, kParsedAt);
    s.order = kNow;
    const TovraServer out = normalize_loaded_servers({s}).front();
    const TovraServer there = *parse_share_link(c.link, kNow);
    EXPECT_EQ(out.raw, there.raw);
    EXPECT_EQ(server_fingerprint(out), server_fingerprint(there));
    EXPECT_EQ(out.link_parse.position, c.kept ? kParsedAt : kNow) << "the link was parsed again, or kept wrongly";
    // Kept or made again, the record takes the next move as it should.
    TovraServer moved = out;
    moved.order = 7;
    EXPECT_EQ(normalize_loaded_servers({moved}).front().raw, parse_share_link(c.link, 7)->raw);
  }
}

// A provider server's fingerprint is made once, at the load; a record
// changed since in any part of its identity is fingerprinted afresh.
TEST(NormalizeLoadedServers, AProviderServersFingerprintFollowsItsRecord) {
  TovraServer loaded = test::outbound_server("srv-1", "a.example.net");
  loaded.provider_route = parse(R"({"rules":[{"outbound":"direct","domain":["a.b"]}]})");
  loaded.provider_rule_set = parse(R"([{"tag":"ads","type":"remote"}])");
  loaded = normalize_loaded_servers({loaded}).front();
  struct Case {
    const char* label;
    std::function<void(TovraServer&)> change;
  };
  const Case cases[] = {
      {"unchanged", [](TovraServer&) {}},
      {"another name", [](TovraServer& s) { s.name = "other"; }},
      {"another route", [](TovraServer& s) { s.provider_route = parse(R"({"final":"direct"})"); }},
      {"no rule sets", [](TovraServer& s) { s.provider_rule_set = nullptr; }},
      {"another outbound", [](TovraServer& s) { test::set_raw_member(s, "uuid", "other"); }},
      {"another address", [](TovraServer& s) { s.address = "b.example.net"; }},
      {"another port", [](TovraServer& s) { s.port = 8443; }},
      {"another protocol", [](TovraServer& s) { s.protocol = "trojan"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TovraServer s = loaded;
    c.change(s);
    std::string listed;
    state::write_servers_compact(listed, {s});
    EXPECT_EQ(server_fingerprint(s), server_fingerprint(state::parse_servers_json(listed)->front()));
  }
}

}  // namespace
}  // namespace tovra::servers
