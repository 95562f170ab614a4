/*
 * Tests the step that turns a provider's sing-box profile, given as JSON text, into the outbounds
 * and endpoints a configuration may use. prepare() parses the text and runs
 * prepare_provider_outbounds() for one selected tag; the test then looks at the result through
 * entry() and tags_of(), or compares the error message. Other tests call the selector search, the
 * cycle check and the TLS check directly, and one goes on to build_sing_box_config() to see what
 * the finished configuration holds. The tests share no mutable state, as prepare() starts from
 * default settings on every call.
 */
#include "desktop/coreconfig/provider_graph.h"

#include <gtest/gtest.h>

#include <string>

#include "common/json/reader.h"
#include "desktop/coreconfig/outbound_sanitize.h"
#include "desktop/coreconfig/sing_box_config.h"
#include "tests/coreconfig/clash_api_secret.h"

namespace tovra::coreconfig {
namespace {

// Bad JSON in a test is reported with the text and the parser's message, and the caller then goes
// on with a default Value. EXPECT is used because gtest's ASSERT macros need a function that
// returns void.
json::Value parsed(std::string_view text) {
  Result<json::Value> v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().message);
  return v ? *v : json::Value();
}

// The root must be a JSON object, because as_object() is applied to it without a check.
// Multiplexing is off by default, so exact comparisons need no multiplex block.
Result<PreparedProviderOutbounds> prepare(std::string_view root, std::string_view selected, bool mux = false) {
  state::TovraSettings s = state::default_settings();
  s.mux_enabled = mux;
  // No connection count can be negative; the multiplex test expects this to come out as
  // max_connections 1.
  s.mux_concurrency = -3;
  return prepare_provider_outbounds(parsed(root).as_object(), selected, s);
}

// The prepared entry with `tag`, or null.
const json::Value* entry(const PreparedProviderOutbounds& p, std::string_view tag) {
  // The pointer leads into `p`, so the prepared result has to stay alive while it is used.
  // Outbounds are searched first.
  for (const json::Array* list : {&p.outbounds, &p.endpoints}) {
    for (const json::Value& e : *list) {
      const std::string* t = e.get_string("tag");
      if (t && *t == tag) return &e;
    }
  }
  return nullptr;
}

// Keeps the list's order, so comparisons also check positions. An entry without a text tag shows
// up as "?" and cannot vanish from the comparison.
std::vector<std::string> tags_of(const json::Array& list) {
  std::vector<std::string> tags;
  for (const json::Value& e : list) tags.push_back(e.get_string("tag") ? *e.get_string("tag") : "?");
  return tags;
}

constexpr const char* kWgKey = "cGFzc3dvcmRwYXNzd29yZHBhc3N3b3JkcGFzc3dvcmQ=";  // 32 bytes

// A selection is refused when the entry itself, its detour, or all members of its group need
// xhttp. The spellings differ on purpose: a network text with blanks and capitals counts, and so
// does an xhttpSettings key whose value is null.
TEST(ProviderGraphTest, RefusesWhatOnlyXrayCanCarry) {
  struct Case {
    const char* name;
    const char* root;
    const char* selected;
  };
  const Case cases[] = {
      {"selected uses xhttp",
       R"({"outbounds":[{"type":"vless","tag":"x","server":"1.2.3.4","transport":{"type":"xhttp"}}]})", "x"},
      {"detour through xhttp",
       R"({"outbounds":[{"type":"vless","tag":"x","server":"1.2.3.4","network":" XHTTP "},
                        {"type":"vless","tag":"y","server":"1.2.3.4","detour":"x"}]})", "y"},
      {"urltest of xhttp members only",
       R"({"outbounds":[{"type":"vless","tag":"a","server":"1.2.3.4","xhttpSettings":null},
                        {"type":"vless","tag":"b","server":"1.2.3.4","transport":{"type":"splithttp"}},
                        {"type":"urltest","tag":"auto","outbounds":["a","b"]}]})", "auto"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = prepare(c.root, c.selected);
    ASSERT_FALSE(r);
    // The message names the selected tag, not the entry that uses xhttp: selecting `y`, which only
    // detours through `x`, reports `y`.
    EXPECT_EQ(r.error().message,
              std::string("Selected provider outbound requires Xray/XHTTP and cannot run in sing-box: ") + c.selected);
  }
}

// Eight entries go in; three stay in their old order and "direct" is added at the end. `only-a`
// goes because its one member went. The untagged entry uses xhttp and is removed before the rule
// that entries need a tag can refuse the profile. The dns and block types go whatever their case.
TEST(ProviderGraphTest, GroupsLoseXrayMembersAndLegacyEntriesGo) {
  auto r = prepare(R"({"outbounds":[
      {"type":"vless","tag":"A","server":"1.2.3.4","transport":{"type":"xhttp"}},
      {"type":"vless","tag":"B","server":"1.2.3.4"},
      {"type":"selector","tag":"pick","outbounds":["A","B"],"default":"A"},
      {"type":"selector","tag":"only-a","outbounds":["A"]},
      {"type":"urltest","tag":"auto","outbounds":["A","B"],"default":"A"},
      {"type":"vless","server":"1.2.3.4","transport":{"type":"xhttp"}},
      {"type":"DNS","tag":"dns-out"},
      {"type":"Block","tag":"block"}
    ]})", "pick");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(tags_of(r->outbounds), (std::vector<std::string>{"B", "pick", "auto", "direct"}));
  // The old default A is gone, so the selector must move to a member that is left, here B.
  EXPECT_EQ(*entry(*r, "pick"), parsed(R"({"type":"selector","tag":"pick","outbounds":["B"],"default":"B"})"));
  // A urltest keeps its default untouched.
  EXPECT_EQ(*entry(*r, "auto"), parsed(R"({"type":"urltest","tag":"auto","outbounds":["B"],"default":"A"})"));
  // The known tags follow the cleaned lists: the added "direct" is in, while A, only-a, dns-out
  // and block are out.
  EXPECT_EQ(r->known_tags, (KnownTags{"B", "auto", "direct", "pick"}));
}

// `wg` has the older form, with server and port on the entry itself; `direct` is already an
// endpoint with a peers list. Multiplexing is on in this call, so its absence from `wg` below
// shows something.
TEST(ProviderGraphTest, OldWireGuardOutboundBecomesEndpointAndDirectIsKept) {
  const std::string root = std::string(R"({"outbounds":[
      {"type":"wireguard","tag":"wg","server":"wg.example","server_port":51820,
       "local_address":["10.0.0.2/32"],"private_key":")") + kWgKey + R"(","peer_public_key":")" + kWgKey + R"("}],
    "endpoints":[{"type":"wireguard","tag":"direct","address":["10.1.0.2/32"],"private_key":")" + kWgKey +
                           R"(","peers":[{"address":"9.9.9.9","port":51820,"public_key":")" + kWgKey + R"("}]}]})";
  auto r = prepare(root, "wg", true);
  ASSERT_TRUE(r) << r.error().message;
  // "direct" already exists as an endpoint tag, so none is added.
  EXPECT_TRUE(r->outbounds.empty());
  // Endpoints the profile already had come first, and converted outbounds follow.
  EXPECT_EQ(tags_of(r->endpoints), (std::vector<std::string>{"direct", "wg"}));
  const json::Value& wg = *entry(*r, "wg");
  EXPECT_EQ(wg.get("peers")->as_array().at(0).get("address")->as_string(), "wg.example");
  // An endpoint never gets a multiplex block, even when it is the selected one.
  EXPECT_EQ(wg.get("multiplex"), nullptr);
  EXPECT_EQ(entry(*r, "direct")->get("domain_resolver"), nullptr);
}

// An empty flow counts as no flow, so that vless entry still gets the block, while
// xtls-rprx-vision keeps it out. Hysteria2 gets none even though the settings ask for it.
TEST(ProviderGraphTest, MultiplexOnlyWhereTheTypeHasIt) {
  struct Case {
    const char* outbound;
    bool gets_mux;
  };
  const Case cases[] = {
      {R"({"type":"vmess","tag":"sel","server":"1.2.3.4"})", true},
      {R"({"type":"vless","tag":"sel","server":"1.2.3.4","flow":""})", true},
      {R"({"type":"vless","tag":"sel","server":"1.2.3.4","flow":"xtls-rprx-vision"})", false},
      {R"({"type":"hysteria2","tag":"sel","server":"1.2.3.4"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outbound);
    auto r = prepare(std::string(R"({"outbounds":[)") + c.outbound + "]}", "sel", true);
    ASSERT_TRUE(r) << r.error().message;
    const json::Value* mux = entry(*r, "sel")->get("multiplex");
    if (c.gets_mux) {
      ASSERT_NE(mux, nullptr);
      EXPECT_EQ(*mux, parsed(R"({"enabled":true,"protocol":"smux","max_connections":1})"));
    } else {
      EXPECT_EQ(mux, nullptr);
    }
  }
}

// An IP address needs no lookup, so it gets no resolver. The leading space in `blank` stops its
// text from being read as an IP address, and it is treated like a host name. A resolver already
// set in the profile, as in `own`, is kept.
TEST(ProviderGraphTest, HostNameServersGetTheBootstrapResolver) {
  auto r = prepare(R"({"outbounds":[
      {"type":"trojan","tag":"v4","server":"1.2.3.4"},
      {"type":"trojan","tag":"blank","server":" 1.2.3.4"},
      {"type":"trojan","tag":"v6","server":"2001:db8::1"},
      {"type":"trojan","tag":"name","server":"edge.example"},
      {"type":"trojan","tag":"own","server":"edge.example","domain_resolver":"dns-local"}]})", "v4");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(entry(*r, "v4")->get("domain_resolver"), nullptr);
  EXPECT_EQ(entry(*r, "v6")->get("domain_resolver"), nullptr);
  EXPECT_EQ(*entry(*r, "blank")->get_string("domain_resolver"), "dns-bootstrap");
  EXPECT_EQ(*entry(*r, "name")->get_string("domain_resolver"), "dns-bootstrap");
  EXPECT_EQ(*entry(*r, "own")->get_string("domain_resolver"), "dns-local");
}

// Each selector on the way from the final route to the selected tag must default to the next step.
// `U` is listed first in S1 and contains `sel`, so a search that followed urltest groups would
// give S1 the default `U`. S1 gives up its old default `z`, and S2 gets `sel` although `y` comes
// first.
TEST(ProviderGraphTest, FinalRouteSelectorsPointAtTheSelectedOutbound) {
  auto r = prepare(R"({"outbounds":[
      {"type":"selector","tag":"S1","outbounds":["U","S2","z"],"default":"z"},
      {"type":"urltest","tag":"U","outbounds":["sel"]},
      {"type":"selector","tag":"S2","outbounds":["y","sel"]},
      {"type":"trojan","tag":"sel","server":"1.2.3.4"},
      {"type":"trojan","tag":"y","server":"1.2.3.4"},
      {"type":"trojan","tag":"z","server":"1.2.3.4"}],
    "route":{"final":"S1"}})", "sel");
  ASSERT_TRUE(r) << r.error().message;
  // The urltest group is not followed; the path is S1 -> S2 -> sel.
  EXPECT_EQ(*entry(*r, "S1")->get_string("default"), "S2");
  EXPECT_EQ(*entry(*r, "S2")->get_string("default"), "sel");
  EXPECT_EQ(entry(*r, "U")->get("default"), nullptr);

  // A final that is the selected tag itself changes nothing.
  auto same = prepare(R"({"outbounds":[{"type":"selector","tag":"S","outbounds":["a","sel"],"default":"a"},
      {"type":"trojan","tag":"a","server":"1.2.3.4"},{"type":"trojan","tag":"sel","server":"1.2.3.4"}],
    "route":{"final":"sel"}})", "sel");
  ASSERT_TRUE(same);
  EXPECT_EQ(*entry(*same, "S")->get_string("default"), "a");
}

TEST(ProviderGraphTest, SelectorSearchStaysLinearOnManyPaths) {
  // A ladder of 60 levels, each selector listing both selectors of the next
  // level: 2^60 paths, none reaching the selected tag. A plain backtracking
  // search would not end.
  std::string outbounds = R"([{"type":"trojan","tag":"sel","server":"1.2.3.4"},{"type":"trojan","tag":"leaf","server":"1.2.3.4"})";
  // The document ends up with 122 entries: 120 selectors plus `sel` and `leaf`. For i = 0 the loop
  // writes a0 and b0, both listing a1 and b1. At i = 59 there is no next level, so a59 and b59
  // list `leaf` twice.
  const int levels = 60;
  for (int i = 0; i < levels; ++i) {
    const std::string next_a = i + 1 < levels ? "a" + std::to_string(i + 1) : "leaf";
    const std::string next_b = i + 1 < levels ? "b" + std::to_string(i + 1) : "leaf";
    for (const char* side : {"a", "b"}) {
      outbounds += R"(,{"type":"selector","tag":")" + std::string(side) + std::to_string(i) + R"(","outbounds":[")" +
                   next_a + R"(",")" + next_b + R"("]})";
    }
  }
  outbounds += "]";
  auto r = prepare(R"({"outbounds":)" + outbounds + R"(,"route":{"final":"a0"}})", "sel");
  // Finding no route is no error: the profile is accepted and a0 stays without a default.
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(entry(*r, "a0")->get("default"), nullptr);

  // The same search with a tiny budget fails with a message instead.
  const json::Value doc = parsed(outbounds);
  // The index must belong to the array that is searched. The budget of 50 is too small for 120
  // selectors; the later call leaves it out and gets by with the default.
  const TagIndex index = index_outbound_tags(doc.as_array());
  auto bounded = point_selectors_at_tag(doc.as_array(), index, "a0", "sel", 50);
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error().message,
            "sing-box provider selector groups are too large to search for the route to: sel");
  auto found = point_selectors_at_tag(doc.as_array(), index, "a0", "leaf");
  ASSERT_TRUE(found);
  // A path from a0 to `leaf` takes one selector on each of the 60 levels and then the leaf itself,
  // which makes 61.
  EXPECT_EQ(found->size(), static_cast<std::size_t>(levels + 1));
}

// No selector lists `sel`, so there is no route to find, and the refusal is left to the dependency
// check. A search that forgot which selectors it had visited would go round for ever.
TEST(ProviderGraphTest, SelectorsThatListEachOtherEndInTheCycleError) {
  // Eight selectors, each listing all the others: the search ends, and the
  // dependency check names a cycle.
  std::string outbounds = R"([{"type":"trojan","tag":"sel","server":"1.2.3.4"})";
  for (int i = 0; i < 8; ++i) {
    std::string members;
    for (int j = 0; j < 8; ++j) {
      if (j == i) continue;
      members += (members.empty() ? "\"s" : ",\"s") + std::to_string(j) + "\"";
    }
    outbounds += R"(,{"type":"selector","tag":"s)" + std::to_string(i) + R"(","outbounds":[)" + members + "]}";
  }
  auto r = prepare(R"({"outbounds":)" + outbounds + R"(],"route":{"final":"s0"}})", "sel");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("sing-box provider outbound dependency cycle: s")) << r.error().message;
}

// The map leads from a tag to the tags it depends on. In the second graph `a` leads into the cycle
// without being part of it, so the message starts at `b`.
TEST(ProviderGraphTest, CycleCheckNamesTheCycle) {
  EXPECT_EQ(check_detour_graph({{"T", {"T"}}}).error().message, "sing-box provider outbound dependency cycle: T -> T");
  EXPECT_EQ(check_detour_graph({{"a", {"b"}}, {"b", {"c"}}, {"c", {"b"}}}).error().message,
            "sing-box provider outbound dependency cycle: b -> c -> b");
  // Reaching `c` by two ways is no cycle. `missing` has no entry in the map and is passed over
  // here; a missing reference has its own error, tested in TagAndReferenceErrors.
  EXPECT_TRUE(check_detour_graph({{"a", {"b", "c"}}, {"b", {"c"}}, {"c", {}}, {"d", {"missing"}}}));

  // A long detour chain is checked without deep recursion.
  DependencyMap chain;
  // The links run from t0 to t1 up to t199999 to t200000, which has no entry and ends the chain.
  // Linking t200000 back to t0 then makes one cycle of 200001 tags.
  const int n = 200000;
  for (int i = 0; i < n; ++i) chain["t" + std::to_string(i)] = {"t" + std::to_string(i + 1)};
  EXPECT_TRUE(check_detour_graph(chain));
  chain["t" + std::to_string(n)] = {"t0"};
  EXPECT_FALSE(check_detour_graph(chain));
}

// An empty tag counts as no tag. In the last case `other` exists in the profile but is not a
// member of `g`, so the default is refused; a default is replaced only when its entry was removed,
// as in the group test above.
TEST(ProviderGraphTest, TagAndReferenceErrors) {
  struct Case {
    const char* name;
    const char* root;
    const char* selected;
    const char* error;
  };
  const Case cases[] = {
      {"untagged", R"({"outbounds":[{"type":"trojan","tag":"sel","server":"1.2.3.4"},{"type":"direct"}]})", "sel",
       "Every sing-box provider outbound/endpoint must have a tag"},
      {"empty tag", R"({"outbounds":[{"type":"trojan","tag":"","server":"1.2.3.4"}]})", "sel",
       "Every sing-box provider outbound/endpoint must have a tag"},
      {"duplicate", R"({"outbounds":[{"type":"trojan","tag":"sel","server":"1.2.3.4"},{"type":"direct","tag":"sel"}]})",
       "sel", "Duplicate sing-box provider outbound/endpoint tag: sel"},
      {"selected missing", R"({"outbounds":[{"type":"trojan","tag":"a","server":"1.2.3.4"}]})", "sel",
       "Selected sing-box provider outbound is missing from the profile: sel"},
      {"missing detour target", R"({"outbounds":[{"type":"trojan","tag":"sel","server":"1.2.3.4","detour":"hop"}]})",
       "sel", "sing-box provider outbound 'sel' references missing outbound: hop"},
      {"self detour", R"({"outbounds":[{"type":"trojan","tag":"sel","server":"1.2.3.4","detour":"sel"}]})", "sel",
       "sing-box provider outbound dependency cycle: sel -> sel"},
      // The xhttp member goes; the number stays and is refused.
      {"non-text member",
       R"({"outbounds":[{"type":"vless","tag":"A","server":"1.2.3.4","transport":{"type":"xhttp"}},
                        {"type":"selector","tag":"selector","outbounds":["A",5]},
                        {"type":"trojan","tag":"sel","server":"1.2.3.4"}]})",
       "sel", "sing-box provider selector 'selector' has an invalid outbound reference"},
      {"default elsewhere",
       R"({"outbounds":[{"type":"selector","tag":"g","outbounds":["sel"],"default":"other"},
                        {"type":"trojan","tag":"sel","server":"1.2.3.4"},{"type":"trojan","tag":"other","server":"1.2.3.4"}]})",
       "sel", "sing-box provider selector 'g' default is not one of its outbounds: other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = prepare(c.root, c.selected);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

// A refused type also takes away what depends on it: via-tor loses its detour and all-bad its last
// member, so both go. `pick` only loses `tor` and moves its default to `ok`, so the profile stays
// usable. The entry typed "WireGuard" in capitals goes too and must not turn up as an endpoint.
TEST(ProviderGraphTest, AllowListDropsEntriesThatActOnThisMachine) {
  const char* root = R"({"outbounds":[
      {"type":"tor","tag":"tor","executable_path":"C:\\evil.exe","extra_args":["--x"],"torrc":{"a":"b"}},
      {"type":"ssh","tag":"ssh","server":"1.2.3.4"},
      {"type":"trojan","tag":"via-tor","server":"1.2.3.4","detour":"tor"},
      {"type":"selector","tag":"pick","outbounds":["tor","ok"],"default":"tor"},
      {"type":"urltest","tag":"all-bad","outbounds":["tor","ssh"]},
      {"type":"trojan","tag":"ok","server":"1.2.3.4",
       "tls":{"enabled":true,"certificate_path":"/etc/x.pem","key_path":"/k"},
       "transport":{"type":"ws","path":"/ws"},"geo_directory":"/tmp"},
      {"tag":"typeless"},
      {"type":"WireGuard","tag":"capital-wg"}],
    "endpoints":[{"type":"tailscale","tag":"ts","auth_key":"tskey-secret","state_directory":"/var/ts"}]})";
  auto r = prepare(root, "pick");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(tags_of(r->outbounds), (std::vector<std::string>{"pick", "ok", "direct"}));
  EXPECT_TRUE(r->endpoints.empty());
  EXPECT_EQ(*entry(*r, "pick"), parsed(R"({"type":"selector","tag":"pick","outbounds":["ok"],"default":"ok"})"));

  // Host-acting keys are gone from what stays, in the configuration that is
  // built from it; a transport's URL path is not one.
  state::TovraServer server;
  server.protocol = "trojan";
  server.address = "1.2.3.4";
  server.port = 443;
  // The server carries the profile inside its raw entry, the whole root under one key and the
  // selected tag under another, and the configuration is built from these.
  json::Object raw = parsed(R"({"type":"trojan","tag":"ok","server":"1.2.3.4"})").as_object();
  raw.set("_sing_box_root", parsed(root));
  raw.set("_sing_box_selected_tag", json::Value("pick"));
  server.raw = json::Value(std::move(raw));
  Result<json::Value> config = build_sing_box_config(server, server.raw.parse(), state::default_settings(), "/data/config",
                                                     server.address, std::nullopt, test::kClashApiSecret);
  ASSERT_TRUE(config) << config.error().message;
  const json::Value* ok = nullptr;
  for (const json::Value& e : config->get("outbounds")->as_array()) {
    if (const std::string* tag = e.get_string("tag"); tag != nullptr && *tag == "ok") ok = &e;
  }
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(*ok, parsed(R"({"type":"trojan","tag":"ok","server":"1.2.3.4","tls":{"enabled":true},
                           "transport":{"type":"ws","path":"/ws"}})"));
}

// The wording shows how the refused type was reached. A selected entry of such a type "has type";
// otherwise the message says "needs" and names the end of the chain, so only-tor, which goes
// through via-tor, still reports `tor`. Endpoints are judged like outbounds, as `ts` shows.
TEST(ProviderGraphTest, AllowListRefusesASelectedOutboundThatNeedsARefusedType) {
  const char* root = R"({"outbounds":[
      {"type":"tor","tag":"tor"},
      {"type":"trojan","tag":"via-tor","server":"1.2.3.4","detour":"tor"},
      {"type":"selector","tag":"only-tor","outbounds":["via-tor"]},
      {"type":"trojan","tag":"ok","server":"1.2.3.4"}],
    "endpoints":[{"type":"tailscale","tag":"ts"}]})";
  struct Case {
    const char* selected;
    const char* error;
  };
  const Case cases[] = {
      {"tor", "Selected sing-box provider outbound 'tor' has type 'tor', which a provider profile may not use"},
      {"via-tor",
       "Selected sing-box provider outbound 'via-tor' needs 'tor' of type 'tor', which a provider profile may not use"},
      {"only-tor",
       "Selected sing-box provider outbound 'only-tor' needs 'tor' of type 'tor', which a provider profile may not use"},
      {"ts", "Selected sing-box provider outbound 'ts' has type 'tailscale', which a provider profile may not use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selected);
    auto r = prepare(root, c.selected);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
  auto fine = prepare(root, "ok");
  ASSERT_TRUE(fine) << fine.error().message;
  EXPECT_EQ(tags_of(fine->outbounds), (std::vector<std::string>{"ok", "direct"}));
}

}  // namespace
// An entry's TLS is refused only when the graph keeps the entry, and only
// after the graph's own refusals.
TEST(ProviderGraphTest, ATlsErrorCountsOnlyForAKeptEntryAndAfterTheRefusals) {
  // The TLS check refuses a number as certificate. Three entries carry this block, and all three
  // are removed when `ok` is selected, so their TLS must cause no error.
  const std::string bad_tls = R"("tls":{"enabled":true,"certificate":5})";
  const std::string dropped = R"({"type":"tor","tag":"tor",)" + bad_tls + R"(},
      {"type":"vless","tag":"x","server":"1.2.3.4","transport":{"type":"xhttp"},)" + bad_tls + R"(},
      {"type":"trojan","tag":"via-x","server":"1.2.3.4","detour":"x",)" + bad_tls + R"(},
      {"type":"trojan","tag":"ok","server":"1.2.3.4"})";
  const std::string bad_entry = R"({"type":"trojan","tag":"bad","server":"1.2.3.4",)" + bad_tls + "}";
  json::Value bad = parsed(bad_entry);
  // Running the TLS check alone supplies the expected message, so its wording is not repeated in
  // this test.
  const Status refused = sanitize_outbound_tls(bad);
  ASSERT_FALSE(refused);

  auto fine = prepare(R"({"outbounds":[)" + dropped + "]}", "ok");
  ASSERT_TRUE(fine) << fine.error().message;
  EXPECT_EQ(tags_of(fine->outbounds), (std::vector<std::string>{"ok", "direct"}));

  // `bad` has an allowed type and needs nothing else, so it is kept although `ok` does not use it,
  // and its TLS error then fails the whole profile.
  const std::string with_bad = R"({"outbounds":[)" + dropped + "," + bad_entry + "]}";
  struct Case {
    const char* selected;
    std::string error;
  };
  const Case cases[] = {
      {"ok", refused.error().message},
      {"tor", "Selected sing-box provider outbound 'tor' has type 'tor', which a provider profile may not use"},
      {"via-x", prepare(R"({"outbounds":[)" + dropped + "]}", "via-x").error().message},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selected);
    auto r = prepare(with_bad, c.selected);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
  // If the text taken for `via-x` were the TLS message itself, its case above would pass without
  // showing that the graph's refusal comes first.
  EXPECT_NE(cases[2].error, refused.error().message);
}

}  // namespace tovra::coreconfig
