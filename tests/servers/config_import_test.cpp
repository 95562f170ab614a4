/*
 * Runs configuration texts in several forms (Clash YAML, sing-box and Xray JSON, share links,
 * WireGuard, base64) through the import and checks the servers that come out. A text usually goes
 * through import_ok and then summary, whose lines also pin the numbering: ids are given after
 * unusable entries are dropped, so a wrongly kept or lost entry shifts the ids behind it. Deeper
 * checks compare a server's raw tree and the provider document it points to, including a trip
 * through servers.json or a backup. A text without usable servers is expected to succeed with an
 * empty list; only refusals, such as the size limits, are errors.
 */
#include "desktop/servers/config_import.h"
#include "desktop/servers/placeholder_address.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/json/reader.h"
#include "common/text/text.h"
#include "desktop/servers/config_server.h"
#include "desktop/servers/server_identity.h"
#include "desktop/state/records/server.h"
#include "tests/servers/link_test_support.h"
#include "tests/servers/wireguard_fixtures.h"

namespace tovra::servers {
namespace {

using test::compact;
using test::json_of;

// A failed import is recorded as a non-fatal failure and yields an empty list. The test then goes
// on, so callers that index the result first need an ASSERT on its size or summary. A test that
// expects an empty list still fails on an error, because the EXPECT here has already caught it.
std::vector<TovraServer> import_ok(std::string_view text) {
  auto servers = import_config_text(text);
  EXPECT_TRUE(servers.has_value()) << (servers ? "" : servers.error().message);
  return servers ? *servers : std::vector<TovraServer>{};
}

// "id name protocol address:port" of every server.
std::vector<std::string> summary(const std::vector<TovraServer>& servers) {
  std::vector<std::string> out;
  for (const TovraServer& s : servers) {
    out.push_back(s.id + " " + s.name + " " + s.protocol + " " + s.address + ":" + std::to_string(s.port));
  }
  return out;
}

using Lines = std::vector<std::string>;

// The text after # becomes the server's name, so this link is expected as "Edge" and the next one
// as "T".
const std::string kVlessLink =
    "vless://0b6c1d52-aaaa-4bbb-8ccc-123456789abc@edge.example.net:443?security=tls&sni=edge.example.net#Edge";
const std::string kTrojanLink = "trojan://secret@t.example.net:443#T";

TEST(ImportClashYaml, AnchorsAndMergeKeysMakeServers) {
  const std::string yaml = R"(mixed-port: 7890
x-base: &base
  type: vless
  port: 443
  uuid: 0b6c1d52-aaaa-4bbb-8ccc-123456789abc
  tls: true
  client-fingerprint: chrome
proxies:
  - <<: *base
    name: "DE | Berlin"
    server: de.example.net
  - {name: "US · NY", type: trojan, server: us.example.net, port: 443, password: secret}
  # a placeholder the provider left in
  - <<: *base
    name: placeholder
    server: 0.0.0.0
  - name: Vienna
    type: ss
    server: at.example.net
    port: 8388
    cipher: aes-256-gcm
    password: 007
proxy-groups:
  - {name: auto, type: url-test, proxies: [DE | Berlin, Vienna]}
rules:
  - MATCH,auto
)";
  const auto servers = import_ok(yaml);
  EXPECT_EQ(summary(servers), (Lines{"srv-1 DE | Berlin vless de.example.net:443",
                                     "srv-2 US · NY trojan us.example.net:443",
                                     "srv-3 Vienna shadowsocks at.example.net:8388"}));
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[0].order, 0u);
  EXPECT_EQ(servers[2].order, 2u);
  // The raw is the proxy rewritten as a sing-box outbound. The YAML names no TLS server name, so
  // the server's address fills it in; "insecure" is written out as false, and client-fingerprint
  // turns into the utls object.
  EXPECT_EQ(compact(servers[0].raw.parse()), compact(json_of(R"({"server":"de.example.net","server_port":443,
      "tag":"DE | Berlin","tls":{"enabled":true,"insecure":false,"server_name":"de.example.net",
      "utls":{"enabled":true,"fingerprint":"chrome"}},"type":"vless","uuid":"0b6c1d52-aaaa-4bbb-8ccc-123456789abc"})")));
  // A password of digits with a leading zero keeps its text.
  EXPECT_EQ(test::raw_member(servers[2], "password"), R"("007")");
}

TEST(ImportClashYaml, FallsBackToTheSectionAndToQuotedNames) {
  struct Case {
    const char* label;
    std::string text;
    Lines servers;
  };
  // In the first text the unclosed bracket under "rules" spoils the YAML as a whole, so the
  // proxies section has to be found and read by itself. In the second, " #1" would start a YAML
  // comment inside the braces, yet the name must survive; the key "Name" counts as "name", and an
  // empty name falls back to the address. The fourth text is well-formed YAML but gives nothing,
  // because its list stands on the header line. In the last, the section is unreadable and the
  // link below it is still found.
  const Case cases[] = {
      {"broken text after the section",
       "proxies:\n  - {name: a, type: ss, server: a.example.net, port: 8388, cipher: aes-128-gcm, password: p}\n"
       "\n# comment\nrules:\n  - broken: [\n",
       {"srv-1 a shadowsocks a.example.net:8388"}},
      {"unquoted names with YAML's special characters",
       "proxies:\n  - {name: Fast #1 {x}, type: ss, server: a.example.net, port: 8388, cipher: aes-128-gcm, password: p}\n"
       "  - {Name: 'quoted: kept', type: ss, server: b.example.net, port: 8388, cipher: aes-128-gcm, password: p}\n"
       "  - {name: , type: ss, server: c.example.net, port: 8388, cipher: aes-128-gcm, password: p}\n",
       {"srv-1 Fast #1 {x} shadowsocks a.example.net:8388", "srv-2 quoted: kept shadowsocks b.example.net:8388",
        "srv-3 c.example.net shadowsocks c.example.net:8388"}},
      {"a header in capitals",
       "PROXIES:\n  - {name: a, type: ss, server: a.example.net, port: 8388, cipher: aes-128-gcm, password: p}\n",
       {"srv-1 a shadowsocks a.example.net:8388"}},
      {"a value on the header line is no header",
       "proxies: [{name: a, type: ss, server: a.example.net, port: 8388, cipher: aes-128-gcm, password: p}]\n", {}},
      {"only placeholders, then nothing else usable",
       "proxies:\n  - {name: a, type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: p}\n", {}},
      {"a section that does not read, then share links",
       "proxies:\n  - [unclosed\n" + kTrojanLink + "\n", {"srv-1 T trojan t.example.net:443"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(summary(import_ok(c.text)), c.servers);
  }
}

TEST(ImportSingBox, ProxyOutboundsKeepTheWholeDocument) {
  const std::string doc = R"({"outbounds":[{"type":"direct","tag":"direct"},{"type":"block","tag":"block"},
      {"type":"vless","tag":"DE | Frankfurt","server":"de.example.net","server_port":443,"uuid":"u"}],
      "route":{"rules":[{"outbound":"direct"}],"rule_set":[{"tag":"ads"}]}})";
  const auto servers = import_ok(doc);
  // The direct and block outbounds are no servers, so the VLESS one is srv-1 although it stands
  // third. Its name loses the "DE | " prefix.
  ASSERT_EQ(summary(servers), (Lines{"srv-1 Frankfurt vless de.example.net:443"}));
  const TovraServer& s = servers[0];
  // The tag keeps the full text that the name has lost. It must equal the outbound's tag in the
  // stored document, since _sing_box_selected_tag finds the outbound by it.
  EXPECT_EQ(s.tag, "DE | Frankfurt");
  json::Value expected = json_of(
      R"({"type":"vless","tag":"DE | Frankfurt","server":"de.example.net","server_port":443,"uuid":"u",
          "_sing_box_selected_tag":"DE | Frankfurt"})");
  // The expected tree is the outbound's own members plus two added ones: the selected tag and the
  // complete document, with the direct and block outbounds and the route still in it.
  expected.as_object().set("_sing_box_root", json_of(doc));
  EXPECT_EQ(compact(state::server_raw_tree(s)), compact(expected));
  // The routing is also offered apart from the tree: the route as a whole, and the rule_set list
  // that sits inside it.
  EXPECT_EQ(s.provider_route.text(), compact(*json_of(doc).get("route")));
  EXPECT_EQ(s.provider_rule_set.text(), R"([{"tag":"ads"}])");
}

TEST(ImportSingBox, UntaggedOutboundsAreNamedInTheStoredDocument) {
  const std::string doc = R"({"outbounds":[
      {"type":"VMess","server":"v.example.net","server_port":80,"uuid":"u"},
      {"type":"trojan","tag":"too big","server":"t.example.net","server_port":70000,"password":"p"},
      {"type":"trojan","tag":"zero","server":"t.example.net","server_port":0,"password":"p"},
      {"type":"trojan","tag":"empty","server":"","server_port":443,"password":"p"},
      {"type":"trojan","tag":"text port","server":"t.example.net","server_port":"443","password":"p"}],
    "endpoints":[
      {"type":"wireguard","tag":"wg","peers":[{"address":"wg.example.net","port":51820}]},
      {"type":"wireguard","tag":"wg big","peers":[{"address":"wg.example.net","port":65536}]}],
    "route":{"rule_sets":[1]}})";
  const auto servers = import_ok(doc);
  // One of five outbounds and one of two endpoints remain. The others fail on port 70000, port 0,
  // an empty address, a port given as text, and 65536, one above the highest port. The endpoint's
  // address and port come from its peer, and endpoints are numbered after the outbounds.
  ASSERT_EQ(summary(servers), (Lines{"srv-1 v.example.net vmess v.example.net:80",
                                     "srv-2 wg wireguard wg.example.net:51820"}));
  const TovraServer& vmess = servers[0];
  // An outbound without a tag takes its server address as tag and as name.
  EXPECT_EQ(vmess.tag, "v.example.net");
  EXPECT_EQ(test::raw_member(vmess, "tag"), R"("v.example.net")");
  EXPECT_EQ(test::raw_member(vmess, "_sing_box_selected_tag"), R"("v.example.net")");
  // The stored document names the outbound as the server does and spells
  // its type as sing-box reads it ("vmess", not "VMess"); the rest of it is
  // as the provider wrote it.
  EXPECT_EQ(test::raw_member(vmess, "type"), R"("vmess")");
  json::Value root = json_of(doc);
  // The reference points into root, so the two changes below edit root in place and have to come
  // before root is compared.
  json::Object& first = root.as_object().find("outbounds")->as_array()[0].as_object();
  first.set("tag", json::Value("v.example.net"));
  first.set("type", json::Value("vmess"));
  EXPECT_EQ(test::raw_member(vmess, "_sing_box_root"), compact(root));
  // The WireGuard endpoint had a tag of its own, yet its document shows the tag made up for the
  // VMess outbound too: both servers refer to the same amended document.
  EXPECT_EQ(test::raw_member(servers[1], "_sing_box_root"), compact(root));
  // The key here is "rule_sets", in the plural, and is accepted like "rule_set". The list is
  // passed on without a look at its entries, as the bare number shows.
  EXPECT_EQ(vmess.provider_rule_set.text(), "[1]");
}

// A sing-box document with one VLESS outbound whose "route" nests `levels`
// arrays. A backup holds the document under its table of documents (2), and
// then the route.
std::string deep_route_document(int levels) {
  // The object around the route is a level as well, so the document nests levels + 1 deep:
  // deep_route_document(2) holds "route":[[]] and is three deep.
  return R"({"outbounds":[{"type":"vless","tag":"a","server":"a.example.net","server_port":443,"uuid":"u"}],)"
         R"("route":)" + std::string(static_cast<std::size_t>(levels), '[') +
         std::string(static_cast<std::size_t>(levels), ']') + "}";
}

TEST(ImportSingBox, MembersTooDeepToStoreAreDropped) {
  // A backup holds a document two containers deep and the reader refuses a
  // 128th level, so a document may nest 125 levels.
  const std::vector<TovraServer> kept = import_ok(deep_route_document(124));
  // 124 arrays and the object around them make 125 levels. Two more in the backup make 127, the
  // deepest the reader accepts.
  ASSERT_EQ(kept.size(), 1u);
  std::string list;
  state::write_servers_compact(list, kept);
  // The backup is put together by hand from the two writers: the compact server list and, beside
  // it, the table of documents the servers refer to. Reading needs both parts, which is why the
  // table is passed along with the list below.
  const auto backup = json::parse(R"({"servers":)" + list + R"(,"provider_documents":)" +
                                  json::to_compact(state::provider_documents_value(kept)) + "}");
  ASSERT_TRUE(backup.has_value()) << backup.error().message;
  const auto read_back = state::read_backup_server_value(*backup->get("servers"), backup->get("provider_documents"));
  ASSERT_TRUE(read_back.has_value()) << read_back.error().message;
  // Comparing the roots as well shows that the server got its deeply nested document back and not
  // merely its own fields.
  EXPECT_EQ(*read_back, kept);
  EXPECT_EQ((*read_back)[0].document->root, kept[0].document->root);

  // One array more gives 126 levels, or 128 in a backup, which could not be read again. The
  // outbound itself is shallow, but nothing is imported from the document; the result is an empty
  // list, not an error.
  EXPECT_TRUE(import_ok(deep_route_document(125)).empty());
  // Brackets inside texts, after escaped quotes too, are no nesting.
  const std::string brackets = "\\\"" + std::string(200, '[') + "\\\\" + std::string(200, '{');
  // In the JSON text the value starts with an escaped quote, then 200 opening brackets, an escaped
  // backslash and 200 braces. A depth count that took the escaped quote for the end of the string
  // would see far more than 125 levels and drop the document.
  EXPECT_EQ(import_ok(R"({"outbounds":[{"type":"vless","tag":"a","server":"a.example.net","server_port":443,)"
                      R"("uuid":"u","x":")" + brackets + R"("}]})").size(), 1u);
}

// `count` tagged VLESS outbounds, each padded to about `padding` bytes.
std::string padded_document(std::size_t count, std::size_t padding) {
  // The text begins with the outer brace and goes straight on to "outbounds", so a caller can
  // insert further members at position 1.
  std::string doc = R"({"outbounds":[)";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) doc += ',';
    // Tags run n0, n1 and so on, with hosts h0.example.net, h1.example.net to match, so no two
    // outbounds are alike. The padding sits in the member "x" and makes each copy of the document
    // costly enough to show up in the size checks.
    doc += R"({"type":"vless","tag":"n)" + std::to_string(i) + R"(","server":"h)" + std::to_string(i) +
           R"(.example.net","server_port":443,"uuid":"u","x":")" + std::string(padding, 'p') + "\"}";
  }
  return doc + "]}";
}

// servers.json with each sealed document's text in the table of documents
// masked (the raws' sealed texts stay).
std::string documents_masked(std::string text) {
  const std::size_t list = text.find("\"servers\": [");
  for (std::size_t at = text.find("\"dpapi:"); at < list; at = text.find("\"dpapi:", at + 1)) {
    const std::size_t end = text.find('"', at + 1);
    text.replace(at + 1, end - at - 1, "sealed");
  }
  return text;
}

// A document's servers share one copy of it: what the import gives and what
// servers.json stores grow with the list, not with its square. Documents
// that copies per server made hundreds of megabytes import in a few times
// their size.
TEST(ImportJson, ServersOfADocumentShareOneCopyOfIt) {
  // Builds the Xray counterpart of padded_document: outbounds t0, t1 and so on, with a 400-byte
  // password as padding. The routing rule is needed because the test below requires a non-null
  // provider_route.
  const auto xray = [](std::size_t count) {
    std::string doc = R"({"outbounds":[)";
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) doc += ',';
      doc += R"({"protocol":"trojan","tag":"t)" + std::to_string(i) +
             R"(","settings":{"servers":[{"address":"h.example.net","port":443,"password":")" +
             std::string(400, 'p') + R"("}]}})";
    }
    return doc + R"(],"routing":{"rules":[{"outboundTag":"t0","domain":["example.org"]}]}})";
  };
  // The rule points at n0, the first tag padded_document makes. The rule_set list gives the
  // sing-box case a provider_rule_set, so the second pointer comparison below has something to
  // compare.
  const std::string route = R"("route":{"rule_set":[{"tag":"r","type":"remote","url":"https://rules.example/r.srs"}],)"
                            R"("rules":[{"rule_set":"r","outbound":"n0"}]})";
  struct Case {
    const char* what;
    std::string doc;
    state::ProviderDocumentKind kind;
  };
  // Inserting at position 1 puts the route right behind the opening brace of the document, and the
  // added comma separates it from "outbounds".
  const Case cases[] = {
      {"sing-box", padded_document(1000, 400).insert(1, route + ","), state::ProviderDocumentKind::SingBox},
      {"Xray", xray(1000), state::ProviderDocumentKind::Xray},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto servers = import_ok(c.doc);
    ASSERT_EQ(servers.size(), 1000u);
    // Every server's routing is the document's one text, in memory as on disk.
    const auto share_routing = [](const std::vector<TovraServer>& list) {
      // An ASSERT leaves only the lambda, not the test, so the first bad server ends this check
      // while the remaining ones still run. It also requires the lambda to return nothing.
      for (const TovraServer& s : list) {
        ASSERT_TRUE(s.document);
        ASSERT_FALSE(s.provider_route.is_null());
        // The addresses of the texts are compared, not their contents. A server with its own equal
        // copy of the route would pass a comparison of contents but fails here.
        ASSERT_EQ(s.provider_route.text().data(), s.document->route.text().data());
        if (!s.provider_rule_set.is_null()) {
          ASSERT_EQ(s.provider_rule_set.text().data(), s.document->rule_set.text().data());
        }
      }
    };
    share_routing(servers);
    for (const TovraServer& s : servers) {
      ASSERT_TRUE(s.document);
      EXPECT_EQ(s.document.get(), servers.front().document.get());
      EXPECT_EQ(state::provider_document_kind(s), c.kind);
      // Its own outbound and the name of the document, nothing more.
      EXPECT_LT(s.raw.text().size(), 1000u);
    }
    std::string shown;
    state::write_servers_compact(shown, servers);
    const auto stored = state::serialize_servers(servers);
    ASSERT_TRUE(stored) << stored.error().message;
    // Each document is about half a megabyte. With a copy for each of the 1000 servers the output
    // would be near 1000 times the input; the bound of 20 times, about 10 MB, leaves room for
    // encoding and sealing but not for that.
    EXPECT_LT(shown.size(), 20 * c.doc.size());
    EXPECT_LT(stored->size(), 20 * c.doc.size());
    // The one stored copy gives every server its document back.
    const auto reread = state::parse_servers_json(*stored);
    ASSERT_TRUE(reread) << reread.error().message;
    EXPECT_EQ(*reread, servers);
    EXPECT_EQ(reread->back().document->root, servers.back().document->root);
    share_routing(*reread);
    // Loaded as a start loads it, the list is what the file holds: a write
    // takes every sealed raw over and gives the same bytes.
    const std::vector<TovraServer> loaded = servers::normalize_loaded_servers(*reread);
    const std::optional<state::SealedRawLayout> layout = state::layout_of_current_servers_file(*stored, loaded);
    // The layout is dereferenced on the next line, so it has to be present. It is worked out from
    // the stored text together with the loaded list and only then handed to the second write as a
    // source of sealed raws.
    ASSERT_TRUE(layout);
    const state::SealedRawSource reuse{*stored, loaded, *layout};
    const auto again = state::serialize_servers(loaded, &reuse, nullptr);
    ASSERT_TRUE(again) << again.error().message;
    // Byte for byte, but for the documents, which are sealed anew.
    EXPECT_TRUE(documents_masked(*again) == documents_masked(*stored));
    // The comparison above masks sealed documents, so it says nothing about their contents.
    // Parsing the second file shows that they can still be opened and give the same list.
    EXPECT_EQ(*state::parse_servers_json(*again), loaded);
  }
}

TEST(ImportXray, ProxyOutboundsInSingBoxForm) {
  const std::string doc = R"({"outbounds":[{"protocol":"freedom","tag":"direct"},
      {"protocol":"VLESS","tag":"proxy","settings":{"vnext":[{"address":"x.example.net","port":443,
        "users":[{"id":"u","flow":"xtls-rprx-vision"}]}]},
       "streamSettings":{"network":"ws","security":"reality","realitySettings":{"serverName":"sni.example",
        "fingerprint":"chrome","publicKey":"jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0","shortId":"ab","spiderX":"/"},
        "wsSettings":{"path":"/ws","headers":{"Host":"cdn.example"},"heartbeatPeriod":30}}},
      {"protocol":"trojan","settings":{"servers":[{"address":"t.example.net","password":"p"}]},
       "streamSettings":{"security":"tls","tlsSettings":{"serverName":"t.example.net","echConfigList":"AAj+DQAEAQIDBA=="},
        "network":"grpc","grpcSettings":{"serviceName":"svc","multiMode":true}}},
      {"protocol":"shadowsocks","tag":"too big","settings":{"servers":[{"address":"s.example.net","port":70000}]}},
      {"protocol":"shadowsocks","tag":"ss","settings":{"servers":[{"server":"s.example.net","port":8388,"password":"AAAAAAAAAAAAAAAAAAAAAA=="}]},
       "streamSettings":{"network":"tcp","tcpSettings":{"header":{"type":"HTTP","request":{"path":["/"]}}}}},
      {"protocol":"vmess","tag":"vm","settings":{"vnext":[{"address":"v.example.net","port":80,"users":[{"id":"w"}]}]},
       "streamSettings":{"network":"xhttp","xhttpSettings":{"host":"xh","mode":"auto","extra":"{\"a\":1}"}}}],
    "routing":{"rules":[]},"dns":{"servers":["1.1.1.1"]},"log":{"loglevel":"warning"}})";
  const auto servers = import_ok(doc);
  // The freedom outbound and the one with port 70000 are left out. The Trojan server gives no port
  // and gets 443, and with no tag it is named after its protocol. The Shadowsocks entry spells its
  // address "server" instead of "address" and is read all the same.
  ASSERT_EQ(summary(servers), (Lines{"srv-1 proxy vless x.example.net:443", "srv-2 Trojan trojan t.example.net:443",
                                     "srv-3 ss shadowsocks s.example.net:8388", "srv-4 vm vmess v.example.net:80"}));
  const json::Value parsed = json_of(doc);
  // The stored Xray document keeps routing, dns and outbounds; the "log" member of the input is
  // expected to be gone.
  json::Value root = json_of(R"({"routing":{"rules":[]},"dns":{"servers":["1.1.1.1"]}})");
  root.as_object().set("outbounds", *parsed.get("outbounds"));
  // The untagged Trojan outbound is named in the stored document after its
  // server, so the selected tag finds it.
  root.as_object().find("outbounds")->as_array()[2].as_object().set("tag", "Trojan");
  // The index counts imported servers, not places in the input: the Shadowsocks outbound is fifth
  // in the document but has index 2. Xray's camel-case keys become sing-box style ones, such as
  // heartbeatPeriod to heartbeat_period. The VMess entry shows filled-in values, security "auto"
  // and path "/", and its "extra", a JSON text in the input, comes out as an object.
  const char* expected[] = {
      R"({"_xray_outbound_index":0,"_xray_selected_tag":"proxy","flow":"xtls-rprx-vision","server":"x.example.net",
          "server_port":443,"tag":"proxy","tls":{"enabled":true,"reality":{"enabled":true,"public_key":"jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0",
          "short_id":"ab","spider_x":"/"},"server_name":"sni.example","utls":{"enabled":true,"fingerprint":"chrome"}},
          "transport":{"headers":{"Host":"cdn.example"},"heartbeat_period":30,"path":"/ws","type":"ws"},
          "type":"vless","uuid":"u"})",
      R"({"_xray_outbound_index":1,"_xray_selected_tag":"Trojan","password":"p","server":"t.example.net",
          "server_port":443,"tag":"Trojan","tls":{"ech_config_list":"AAj+DQAEAQIDBA==","enabled":true,
          "server_name":"t.example.net"},"transport":{"multi_mode":true,"service_name":"svc","type":"grpc"},
          "type":"trojan"})",
      R"({"_xray_outbound_index":2,"_xray_selected_tag":"ss","method":"2022-blake3-aes-128-gcm","password":"AAAAAAAAAAAAAAAAAAAAAA==",
          "server":"s.example.net","server_port":8388,"tag":"ss",
          "transport":{"header":{"request":{"path":["/"]},"type":"HTTP"},"type":"tcp"},"type":"shadowsocks"})",
      R"({"_xray_outbound_index":3,"_xray_selected_tag":"vm","security":"auto","server":"v.example.net",
          "server_port":80,"tag":"vm","transport":{"extra":{"a":1},"host":"xh","mode":"auto","path":"/",
          "type":"xhttp"},"type":"vmess","uuid":"w"})",
  };
  // The summary asserted above has four entries, so the index stays within the four expected
  // texts. The root is added to each here because all four servers carry the same document.
  for (std::size_t i = 0; i < servers.size(); ++i) {
    SCOPED_TRACE(i);
    json::Value raw = json_of(expected[i]);
    raw.as_object().set("_xray_root", root);
    EXPECT_EQ(compact(state::server_raw_tree(servers[i])), compact(raw));
    EXPECT_EQ(servers[i].provider_route.text(), R"({"rules":[]})");
    // Xray routing in this document has no rule sets, so the member has to be null and not an
    // empty list.
    EXPECT_TRUE(servers[i].provider_rule_set.is_null());
  }
}

// Every untagged outbound gets a tag no other outbound of its document
// carries, so each server selects its own outbound: not the first server's,
// nor a freedom outbound that happens to carry the made-up name.
TEST(ImportJson, UntaggedOutboundsGetTagsUniqueInTheirDocument) {
  struct Case {
    const char* what;
    const char* doc;
    const char* root_list;
    const char* selected_key;
    Lines tags;
  };
  // A taken name gets the first free number from 2 upwards. In the second case VLESS and VLESS-2
  // belong to freedom outbounds, which leaves VLESS-3. In the third, "t.example.net-2" is taken by
  // an outbound that comes after the untagged ones, so the tags of the whole document must be
  // known before a name is made up.
  const Case cases[] = {
      {"two untagged Xray outbounds",
       R"({"outbounds":[
          {"protocol":"vless","settings":{"vnext":[{"address":"a.example.net","port":443,"users":[{"id":"u"}]}]}},
          {"protocol":"vless","settings":{"vnext":[{"address":"b.example.net","port":443,"users":[{"id":"u"}]}]}}]})",
       "_xray_root", "_xray_selected_tag", {"VLESS", "VLESS-2"}},
      {"an untagged Xray outbound beside a freedom named like it",
       R"({"outbounds":[{"protocol":"freedom","tag":"VLESS"},{"protocol":"freedom","tag":"VLESS-2"},
          {"protocol":"vless","settings":{"vnext":[{"address":"a.example.net","port":443,"users":[{"id":"u"}]}]}}]})",
       "_xray_root", "_xray_selected_tag", {"VLESS-3"}},
      {"two untagged sing-box outbounds at one address",
       R"({"outbounds":[{"type":"trojan","server":"t.example.net","server_port":443,"password":"p"},
          {"type":"trojan","server":"t.example.net","server_port":8443,"password":"q"},
          {"type":"direct","tag":"t.example.net-2"}]})",
       "_sing_box_root", "_sing_box_selected_tag", {"t.example.net", "t.example.net-3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto servers = import_ok(c.doc);
    Lines tags;
    for (const TovraServer& s : servers) {
      tags.push_back(s.tag);
      EXPECT_EQ(test::raw_member(s, c.selected_key), "\"" + s.tag + "\"");
      // The stored document has exactly one outbound with the selected tag.
      const json::Value root = *state::server_raw_tree(s).get(c.root_list);
      int carrying = 0;
      for (const json::Value& o : root.get("outbounds")->as_array()) {
        // A count of zero would mean the made-up tag was never written into the stored document;
        // two would make the selection ambiguous. Outbounds of any kind count, freedom and direct
        // ones included.
        if (const std::string* t = o.get_string("tag"); t != nullptr && *t == s.tag) ++carrying;
      }
      EXPECT_EQ(carrying, 1) << s.tag;
    }
    // The loop checks nothing when the import returns no servers, so this comparison also guards
    // the number of them.
    EXPECT_EQ(tags, c.tags);
  }
}

TEST(ImportJson, EnvelopesAndTheirDepth) {
  const std::string sing_box = R"({"type":"vless","tag":"a","server":"a.example.net","server_port":443,"uuid":"u"})";
  const std::string clash = R"({"type":"ss","name":"c","server":"c.example.net","port":8388,"cipher":"aes-128-gcm",
                                "password":"p"})";
  const std::string xray = R"({"protocol":"trojan","tag":"x","settings":{"servers":[{"address":"x.example.net"}]}})";
  // Each round puts one more object around the text: wrap("[x]", 2) gives {"data":{"data":[x]}}.
  const auto wrap = [](std::string inner, int times) {
    for (int i = 0; i < times; ++i) inner = R"({"data":)" + inner + "}";
    return inner;
  };
  struct Case {
    const char* label;
    std::string text;
    Lines servers;
  };
  // The import looks through wrapper objects for a list or a configuration, three deep at the
  // most: the same list is found under three "data" keys and missed under four. An empty "servers"
  // list does not end the search, so "nodes" is still tried. Text that is JSON is not searched for
  // share links, hence the empty result of the last case.
  const Case cases[] = {
      {"a list of mixed entries", "[" + sing_box + "," + clash + "," + xray + "]",
       {"srv-1 a vless a.example.net:443", "srv-2 c shadowsocks c.example.net:8388",
        "srv-3 x trojan x.example.net:443"}},
      {"one entry", sing_box, {"srv-1 a vless a.example.net:443"}},
      {"servers under data", R"({"data":{"servers":[)" + clash + "," + sing_box + "]}}",
       {"srv-1 c shadowsocks c.example.net:8388", "srv-2 a vless a.example.net:443"}},
      {"an empty list gives way to the next key", R"({"servers":[],"nodes":[)" + clash + "]}",
       {"srv-1 c shadowsocks c.example.net:8388"}},
      {"a sing-box configuration under result", R"({"result":{"outbounds":[)" + sing_box + "]}}",
       {"srv-1 a vless a.example.net:443"}},
      {"an Xray configuration under config", R"({"config":{"outbounds":[)" + xray + "]}}",
       {"srv-1 x trojan x.example.net:443"}},
      {"three levels", wrap("[" + clash + "]", 3), {"srv-1 c shadowsocks c.example.net:8388"}},
      {"four levels", wrap("[" + clash + "]", 4), {}},
      {"no usable outbound, a link in a text", R"({"note":")" + kVlessLink + R"("})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(summary(import_ok(c.text)), c.servers);
  }
  // Entries of a list are read as one-entry sing-box documents.
  const auto list = import_ok("[" + sing_box + "]");
  ASSERT_EQ(list.size(), 1u);
  // A bare entry has no document around it, so one is made with the entry as its only outbound.
  // The selected tag then works as it does for a full configuration.
  EXPECT_EQ(test::raw_member(list[0], "_sing_box_root"), compact(json_of(R"({"outbounds":[)" + sing_box + "]}")));
}

TEST(ImportText, ShareLinksWireGuardAndBase64) {
  const std::string links = "# my servers\n\n  " + kVlessLink + "  \nnot a link\r\n" + kTrojanLink +
                            "\nvless://0b6c1d52-aaaa-4bbb-8ccc-123456789abc@127.0.0.1:443#Local\n";
  const Lines expected = {"srv-1 Edge vless edge.example.net:443", "srv-2 T trojan t.example.net:443"};
  EXPECT_EQ(summary(import_ok(links)), expected);
  // The same list has to come out of the encoded text, in the standard base64 alphabet here and in
  // the URL one below.
  EXPECT_EQ(summary(import_ok(text::base64_encode(links))), expected);
  EXPECT_EQ(summary(import_ok(test::base64_url(links))), expected);
  EXPECT_TRUE(import_ok("").empty());
  EXPECT_TRUE(import_ok(" \n\t ").empty());

  const auto wg = import_ok("\n" + tovra::test::kMinimalConf);
  ASSERT_EQ(wg.size(), 1u);
  EXPECT_EQ(wg[0].protocol, "wireguard");
  EXPECT_EQ(wg[0].address, "vpn.example.com");
  // Section and key names are in lower case to show that the hook check does not depend on their
  // spelling.
  const std::string lower = "[interface]\nprivatekey = " + tovra::test::kPrivateKey + "\npostup = rm -rf /\n" +
                            tovra::test::kPeerSection;
  // A hook command refuses the entire text with an error instead of being left out. import_ok
  // would report that error as a failure, so the import is called directly.
  auto refused = import_config_text(lower);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "WireGuard hook commands are not allowed");
}

TEST(ImportText, ALeadingByteOrderMarkIsIgnoredInEveryForm) {
  // These three bytes are the UTF-8 byte order mark. In the base64 case the mark stands before the
  // encoded text, so it has to be removed before decoding.
  const std::string bom = "\xEF\xBB\xBF";
  const std::string clash = "proxies:\n  - {name: C, type: trojan, server: c.example.net, port: 443, password: p}\n";
  const std::string sing_box =
      R"({"outbounds":[{"type":"trojan","tag":"S","server":"s.example.net","server_port":443,"password":"p"}]})";
  struct Case {
    const char* label;
    std::string text;
    Lines expected;
  } cases[] = {
      {"share links", kVlessLink + "\n" + kTrojanLink,
       {"srv-1 Edge vless edge.example.net:443", "srv-2 T trojan t.example.net:443"}},
      {"base64 of share links", text::base64_encode(kVlessLink), {"srv-1 Edge vless edge.example.net:443"}},
      {"Clash", clash, {"srv-1 C trojan c.example.net:443"}},
      {"sing-box JSON", sing_box, {"srv-1 S trojan s.example.net:443"}},
      {"WireGuard", tovra::test::kMinimalConf, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto plain = import_ok(c.text);
    // Without this, two empty results would compare equal below and the mark would seem to be
    // ignored.
    ASSERT_FALSE(plain.empty());
    // The WireGuard case lists no expected servers; it is checked only for giving the same result
    // with and without the mark.
    if (!c.expected.empty()) {
      EXPECT_EQ(summary(plain), c.expected);
    }
    EXPECT_EQ(summary(import_ok(bom + c.text)), summary(plain));
  }
}

TEST(ImportText, ClashProxiesLineWithAComment) {
  // The header line may carry a comment, though not a value. In YAML a # opens a comment only
  // after a blank, which is what separates this header from the "proxies:#x" key further down.
  const std::string yaml = "port: 7890\nproxies: # two nodes\n"
                           "  - {name: A, type: trojan, server: a.example.net, port: 443, password: p}\n"
                           "  - {name: B, type: trojan, server: b.example.net, port: 443, password: p}\n"
                           "rules:\n  - MATCH,DIRECT\n";
  // The section alone must be found too: the whole text does not read as
  // YAML here.
  const std::string broken = yaml + "bad: [unclosed\n";
  for (const std::string& text : {yaml, broken}) {
    EXPECT_EQ(summary(import_ok(text)),
              (Lines{"srv-1 A trojan a.example.net:443", "srv-2 B trojan b.example.net:443"}));
  }
  // "proxies:#x" is one key, not the section with a comment.
  EXPECT_TRUE(import_ok("proxies:#x\n  - {name: A, type: trojan, server: a.example.net, port: 443}\n").empty());
}

TEST(ImportText, TextsAndListsBeyondTheLimitsAreRefused) {
  // Exactly the cap is read; one byte more is refused before any decoding.
  std::string at_cap = kVlessLink + "\n";
  // The blanks fill exactly what the link and its line break leave free, so the text ends up at
  // kMaxImportTextBytes to the byte.
  at_cap += std::string(kMaxImportTextBytes - at_cap.size(), ' ');
  EXPECT_EQ(import_ok(at_cap).size(), 1u);
  // The second text would decode to exactly the cap, but base64 turns three bytes into four
  // characters. It is refused for its size as given, not for what it holds.
  for (const std::string& text : {at_cap + " ", text::base64_encode(std::string(kMaxImportTextBytes, 'x'))}) {
    auto refused = import_config_text(text);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, kImportTextTooLarge);
  }

  // Short links, more of them than a backup restores.
  std::string many;
  for (std::size_t i = 0; i <= kMaxImportServers; ++i) many += "trojan://p@h" + std::to_string(i) + ".io:443#\n";
  // The loop runs to kMaxImportServers inclusive and so makes one link too many. The text must
  // stay within the byte cap, or it would be refused for its size and the server limit would go
  // untested.
  ASSERT_LE(many.size(), kMaxImportTextBytes);
  auto refused = import_config_text(many);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kImportTooManyServers);
  // Cutting at the start of the last link leaves exactly kMaxImportServers of them, which must all
  // be imported.
  many.resize(many.rfind("trojan://"));
  EXPECT_EQ(import_ok(many).size(), kMaxImportServers);
}

TEST(ImportText, NormalizeImportBody) {
  struct Case {
    const char* label;
    std::string text;
    std::string body;
  };
  // Plain text is trimmed, while decoded text keeps its blanks. Base64 is replaced by its contents
  // only when these look like a configuration: "hello world" stays encoded, and so do bytes that
  // are not UTF-8 even though they contain "://".
  const Case cases[] = {
      {"a link", "  vless://x  \n", "vless://x"},
      {"JSON", " {\"a\":1} ", "{\"a\":1}"},
      {"base64 links", text::base64_encode("vless://a\nvless://b"), "vless://a\nvless://b"},
      {"base64 JSON keeps its blanks", text::base64_encode("  [1] \n"), "  [1] \n"},
      {"base64 of plain words", text::base64_encode("hello world"), text::base64_encode("hello world")},
      {"base64 that is not UTF-8", text::base64_encode("\xff\xfe://"), text::base64_encode("\xff\xfe://")},
      {"not base64", "proxies:\n  - x", "proxies:\n  - x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(normalize_import_body(c.text), c.body);
  }
}

TEST(ImportText, PlaceholderServersAreDroppedAndTheRestRenumbered) {
  // The id "x" and order 99 are deliberately wrong, so the expected values can only come from
  // renumbering.
  const auto server = [](std::string address, std::uint16_t port, std::string uuid = "u") {
    TovraServer s;
    s.id = "x";
    s.order = 99;
    s.name = address + ":" + std::to_string(port);
    s.address = std::move(address);
    s.port = port;
    s.raw = json::Value(json::Object{{"uuid", json::Value(std::move(uuid))}});
    return s;
  };
  std::vector<TovraServer> list = {
      server("a.example", 443), server("", 443),        server(" 0.0.0.0 ", 443), server("::", 443),
      server("[::]", 443),      server("127.0.0.1", 1), server("localhost", 443), server("b.example", 1),
      server("c.example", 0),   server("d.example", 2), server("e.example", 443, " 00000000-0000-0000-0000-000000000000 "),
      server("127.0.0.2", 443),
  };
  // Entry 9 is d.example. Its raw has no members to look a uuid up in, and that must neither break
  // the check nor cost the server its place.
  list[9].raw = json::Value("not an object");
  const auto kept = drop_placeholder_servers(list);
  Lines ids;
  for (const TovraServer& s : kept) ids.push_back(s.id + "/" + std::to_string(s.order) + " " + s.name);
  EXPECT_EQ(ids, (Lines{"srv-1/0 a.example:443", "srv-2/1 d.example:2", "srv-3/2 127.0.0.2:443"}));
}

// The placeholder addresses are judged by what they mean: every spelling of
// this machine's own or the unspecified address is dropped, however a URL
// host would read it; other addresses are servers, loopback ones too.
TEST(ImportText, PlaceholderAddressesInEverySpelling) {
  for (const char* placeholder :
       {"127.1", "2130706433", "0x7f.0.0.1", "0177.0.0.1", "127.0.0.1.", "[::ffff:127.0.0.1]", "::ffff:7f00:1",
        "[::1]", "::1", "[0:0:0:0:0:0:0:1]", "[::]", "0", "0x0", "0.0", "[::ffff:0.0.0.0]", "LocalHost", "localhost.",
        "%31%32%37.0.0.1", "LOCALHOST.", "0.0.0.0", "127.0.0.1", "127.0.0.1.", "0x7F.1"}) {
    EXPECT_TRUE(is_placeholder_address(placeholder)) << placeholder;
  }
  for (const char* server : {"127.0.0.2", "127.1.0.1", "[::2]", "::ffff:127.0.0.2", "10.0.0.1", "1.0", "example.test",
                             "localhost.example", "0.example", "[::ffff:0.0.0.1]", "not a host!", "localhost..",
                             "-localhost", "Ab-12.Example.NET", "01.2.3.4", "a.0x7f", "1.2.3.4", "x.localhost"}) {
    EXPECT_FALSE(is_placeholder_address(server)) << server;
  }
  // The import itself leaves them out, whatever road the text takes.
  std::string outbounds;
  for (const char* address : {"127.1", "::1", "2130706433", "0", "127.0.0.2"}) {
    if (!outbounds.empty()) outbounds += ",";
    outbounds += R"({"type":"shadowsocks","tag":")" + std::string(address) + R"(","server":")" + address +
                 R"(","server_port":8388,"method":"aes-128-gcm","password":"p"})";
  }
  const auto imported = import_config_text(R"({"outbounds":[)" + outbounds + "]}");
  ASSERT_TRUE(imported) << imported.error().message;
  Lines addresses;
  for (const TovraServer& s : *imported) addresses.push_back(s.address);
  // Four of the five outbounds name a placeholder in different spellings; only the other loopback
  // address is left.
  EXPECT_EQ(addresses, Lines{"127.0.0.2"});
}

TEST(ImportText, DisplayNames) {
  struct Case {
    const char* name;
    const char* display;
  };
  // A prefix is cut only if it is a known two-letter country code followed by a separator, and
  // only if something remains: "NL_/: Amsterdam" gives "Amsterdam", but "DE |" stays whole.
  // "JPTokyo" has no separator, and "XX" and "D1" do not count as codes. Blank names and the words
  // null and undefined, in either case, give way to the address.
  const Case cases[] = {
      {"null", "addr"},          {" NULL ", "addr"},           {"Undefined", "addr"},      {"  ", "addr"},
      {"DE | Berlin", "Berlin"}, {" de - Frankfurt ", "Frankfurt"}, {"US\u00b7New York", "New York"},
      {"NL_/: Amsterdam", "Amsterdam"}, {"DE", "DE"},           {"DE |", "DE |"},           {"Deutschland", "Deutschland"},
      {"XX | City", "XX | City"}, {"UK:London", "London"},      {"JPTokyo", "JPTokyo"},     {"D1 | x", "D1 | x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(server_display_name(c.name, "addr"), c.display);
  }
  // Separators go from the front only as one run, so the dash inside "x - y" stays. A tab is not a
  // separator: in the next check it stops the trimming at once, and the blank behind it remains.
  EXPECT_EQ(trim_name_separators(" -/:_|\u00b7 x - y"), "x - y");
  EXPECT_EQ(trim_name_separators("\t x"), "\t x");
}

}  // namespace
}  // namespace tovra::servers
