// What users paste, as the import reads it: every kind of line end, lines
// that are not text, hosts written in Unicode or holding invisible
// characters, a configuration text kept as sent, and link forms of other
// clients that once imported wrongly or not at all. What a refused entry
// says is what the user is told.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/json/reader.h"
#include "common/json/value.h"
#include "common/text/text.h"
#include "common/url/url.h"
#include "desktop/servers/config_import.h"
#include "desktop/servers/share_link.h"
#include "tests/servers/link_test_support.h"
#include "tests/servers/wireguard_fixtures.h"

namespace tovra::servers {
namespace {

using test::base64_std;
namespace wg = ::tovra::test;

constexpr std::string_view kUuid = "0b6c1d52-aaaa-4bbb-8ccc-123456789abc";

std::string vless(std::string_view host, std::string_view name, std::string_view query = "security=tls") {
  return "vless://" + std::string(kUuid) + "@" + std::string(host) + ":443?" + std::string(query) + "#" +
         std::string(name);
}

std::vector<std::string> names_of(const std::vector<TovraServer>& servers) {
  std::vector<std::string> names;
  for (const TovraServer& s : servers) names.push_back(s.name);
  return names;
}

// A member of a server's outbound, as compact JSON text ("absent" when missing).
std::string member(const TovraServer& s, std::initializer_list<std::string_view> path) {
  json::Value raw = s.raw.parse();
  const json::Value* v = &raw;
  for (std::string_view key : path) {
    v = v->get(key);
    if (v == nullptr) return "absent";
  }
  return json::to_compact(*v);
}

TEST(PastedText, EveryLineEndSplitsTheLinks) {
  const std::string a = vless("a.example.net", "A"), b = vless("b.example.net", "B"), c = vless("c.example.net", "C");
  const struct {
    const char* label;
    std::string text;
  } cases[] = {
      {"line feeds", a + "\n" + b + "\n" + c + "\n"},
      {"carriage returns and line feeds", a + "\r\n" + b + "\r\n" + c},
      {"carriage returns alone", a + "\r" + b + "\r" + c + "\r"},
      {"all three, and blank lines", a + "\r\r\n" + b + "\n\r" + c},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    auto servers = import_config_text(row.text);
    ASSERT_TRUE(servers) << servers.error().message;
    EXPECT_EQ(names_of(*servers), (std::vector<std::string>{"A", "B", "C"}));
  }
}

TEST(PastedText, AWireGuardTextWithCarriageReturnsAloneImportsWhole) {
  std::string conf = wg::kInterfaceSection + "Jc = 4\n" + wg::kPeerSection;
  for (char& ch : conf) {
    if (ch == '\n') ch = '\r';
  }
  auto servers = import_config_text(conf);
  ASSERT_TRUE(servers) << servers.error().message;
  ASSERT_EQ(servers->size(), 1u);
  EXPECT_EQ((*servers)[0].address, "vpn.example.com");
  EXPECT_EQ(member((*servers)[0], {"peers"}),
            R"([{"address":"vpn.example.com","allowed_ips":["0.0.0.0/0"],"port":51820,"public_key":")" +
                wg::kPublicKey + "\"}]");
  EXPECT_EQ((*servers)[0].protocol, "amneziawg");
}

// Bytes that are no UTF-8 would reach the stored link and make servers.json
// unreadable at the next start: that line is refused and says why.
TEST(PastedText, ALineThatIsNotTextIsRefusedAndTheRestImports) {
  const std::string text =
      vless("a.example.net", "A") + "\n" + vless("b.example.net", "B\xFF\xFE") + "\n" + vless("c.example.net", "C");
  auto report = import_config_report(text);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(names_of(report->servers), (std::vector<std::string>{"A", "C"}));
  for (const TovraServer& s : report->servers) EXPECT_TRUE(text::is_valid_utf8(s.raw.text()));
  EXPECT_EQ(refusal_notice(report->skipped),
            "not imported (1): line 2: the line holds bytes that are not UTF-8 text");
}

// The same for one entry of a Clash list or one outbound of a sing-box
// document: that entry is refused, named where its name is text, and the
// rest of the list imports; what the kept document holds is text.
TEST(PastedText, AnEntryThatIsNotTextIsRefusedAndTheRestOfTheListImports) {
  const auto ss_yaml = [](std::string_view name, std::string_view password) {
    return "  - {name: " + std::string(name) + ", type: ss, server: " + text::ascii_lower(name.substr(0, 1)) +
           ".example.net, port: 8388, cipher: aes-128-gcm, password: \"" + std::string(password) + "\"}\n";
  };
  const auto ss_json = [](std::string_view tag) {
    return R"({"type":"shadowsocks","tag":")" + std::string(tag) + R"(","server":")" +
           text::ascii_lower(tag.substr(0, 1)) + R"(.example.net","server_port":8388,"method":"aes-128-gcm","password":"pw"})";
  };
  const std::string sing_box = R"({"outbounds":[{"type":"selector","tag":"proxy","outbounds":["A","B)"
                               "\xFF"
                               R"(","C"],"default":"B)"
                               "\xFF"
                               R"("},)" +
                               ss_json("A") + "," + ss_json("B\xFF") + "," + ss_json("C") +
                               R"(],"route":{"final":"proxy"}})";
  const struct {
    const char* label;
    std::string text;
    std::string notice;
  } cases[] = {
      {"a Clash name", "proxies:\n" + ss_yaml("A", "pw") + ss_yaml("B\xE9", "pw") + ss_yaml("C", "pw"),
       "not imported (1): entry 2: the entry holds bytes that are not UTF-8 text"},
      {"a Clash password, the entry named", "proxies:\n" + ss_yaml("A", "pw") + ss_yaml("B", "p\xE9\xE9w") + ss_yaml("C", "pw"),
       "not imported (1): B: the entry holds bytes that are not UTF-8 text"},
      {"a sing-box tag a selector names", sing_box,
       "not imported (1): entry 3: the entry holds bytes that are not UTF-8 text"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    auto report = import_config_report(row.text);
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(names_of(report->servers), (std::vector<std::string>{"A", "C"}));
    EXPECT_EQ(refusal_notice(report->skipped), row.notice);
    for (const TovraServer& s : report->servers) {
      EXPECT_TRUE(text::is_valid_utf8(s.raw.text()));
      if (!s.document) continue;
      const std::string kept = json::to_compact(s.document->root);
      EXPECT_TRUE(text::is_valid_utf8(kept)) << kept;
      const json::Value* selector = &s.document->root.get("outbounds")->as_array().front();
      EXPECT_EQ(json::to_compact(*selector->get("outbounds")), R"(["A","C"])");
      EXPECT_EQ(selector->get("default"), nullptr);
    }
  }
}

// Where the bytes stand in a part of the document the servers keep beyond
// their entries, the document is not read in part.
TEST(PastedText, ADocumentWhoseRouteIsNotTextIsNotReadInPart) {
  const std::string text = R"({"outbounds":[{"type":"shadowsocks","tag":"A","server":"h.example.net",)"
                           R"("server_port":8388,"method":"aes-128-gcm","password":"pw"}],)"
                           R"("route":{"rules":[{"domain":["caf)"
                           "\xE9"
                           R"(.example"],"outbound":"A"}]}})";
  auto report = import_config_report(text);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_TRUE(report->servers.empty());
}

TEST(PastedText, AWireGuardTextThatIsNotTextIsRefused) {
  auto servers = import_config_text(wg::kMinimalConf + "# caf\xE9\n");
  ASSERT_FALSE(servers);
  EXPECT_EQ(servers.error().message, "the WireGuard configuration holds bytes that are not UTF-8 text");
}

// The URL rules leave the host of these schemes opaque: escaped, and with
// whatever invisible character it holds.
TEST(LinkHost, UnicodeNamesBecomeTheirAsciiFormAndInvisibleCharactersAreRefused) {
  const std::string vmess_add = R"({"add":"b)"
                                "\xC3\xBC"
                                R"(cher.example","port":"443","id":"0b6c1d52-aaaa-4bbb-8ccc-123456789abc","ps":"vm"})";
  const struct {
    const char* label;
    std::string link;
    std::string address;  // empty: refused
    std::string refusal;
  } cases[] = {
      {"VLESS, written in Unicode", vless("b\xC3\xBC" "cher.example", "u"), "xn--bcher-kva.example", ""},
      {"VLESS, escaped", vless("b%C3%BCcher.example", "u"), "xn--bcher-kva.example", ""},
      {"Trojan, capitals", "trojan://pw@B\xC3\x9C" "CHER.example:443#t", "xn--bcher-kva.example", ""},
      {"Shadowsocks", "ss://" + test::base64_url("aes-256-gcm:pw") + "@b\xC3\xBC" "cher.example:8388#s",
       "xn--bcher-kva.example", ""},
      {"VMess address", "vmess://" + base64_std(vmess_add), "xn--bcher-kva.example", ""},
      {"an ASCII name as written", vless("Edge-1.Example.NET", "a"), "Edge-1.Example.NET", ""},
      {"an IPv6 address", vless("[2001:db8::7]", "6"), "[2001:db8::7]", ""},
      {"zero width space", vless("exa\xE2\x80\x8Bmple.com", "z"), "",
       "line 1: the server host holds the character U+200B, which no host name may hold"},
      {"zero width space, escaped", vless("exa%E2%80%8Bmple.com", "z"), "",
       "line 1: the server host holds the character U+200B, which no host name may hold"},
      {"soft hyphen in an http link", "http://u:p@exa\xC2\xADmple.com:8080#h", "",
       "line 1: the server host holds the character U+00AD, which no host name may hold"},
      {"byte-order mark in a VMess address",
       "vmess://" + base64_std(R"({"add":"exa)" "\xEF\xBB\xBF" R"(mple.com","port":"443","id":"x"})"), "",
       "line 1: the server host holds the character U+FEFF, which no host name may hold"},
      {"right-to-left mark", vless("exa\xE2\x80\x8Fmple.com", "r"), "",
       "line 1: the server host holds the character U+200F, which no host name may hold"},
      {"escape that is no text", vless("exa%FFmple.com", "x"), "",
       "line 1: the server host is not UTF-8 text once its escapes are decoded"},
      {"a character that maps to no name", vless("a\xEF\xBC\x85" "b.example", "x"), "",
       "line 1: the server host holds the character U+0025, which no host name may hold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto report = import_config_report(c.link);
    ASSERT_TRUE(report) << report.error().message;
    if (c.address.empty()) {
      EXPECT_TRUE(report->servers.empty());
      EXPECT_EQ(refusal_notice(report->skipped), "not imported (1): " + c.refusal);
      continue;
    }
    if (report->servers.size() != 1) {
      ADD_FAILURE() << report->servers.size() << " servers; " << testing::PrintToString(refusal_notice(report->skipped));
      continue;
    }
    const TovraServer& s = report->servers[0];
    EXPECT_EQ(s.address, c.address);
    EXPECT_EQ(member(s, {"server"}), json::to_compact(json::Value(c.address)));
  }
}

TEST(LinkHost, TheTlsNameOfAUnicodeHostIsItsAsciiForm) {
  auto server = read_share_link("tuic://user:pw@b\xC3\xBC" "cher.example:443#t", 0);
  ASSERT_TRUE(server);
  EXPECT_EQ(member(*server, {"tls", "server_name"}), R"("xn--bcher-kva.example")");
}

TEST(AmneziaWgText, TheConfigurationIsKeptAsSent) {
  const std::string sent =
      "\n  \t" + wg::kInterfaceSection + "Jc = 4\nJmin = 40\nJmax = 70\n" + wg::kPeerSection + "\n   \n";
  for (const std::string& text : {sent, base64_std(sent)}) {
    auto servers = import_config_text(text);
    ASSERT_TRUE(servers) << servers.error().message;
    ASSERT_EQ(servers->size(), 1u);
    const std::optional<json::Value> kept = (*servers)[0].raw.member("_awg_quick_config");
    ASSERT_TRUE(kept && kept->is_string());
    EXPECT_EQ(kept->as_string(), sent);
  }
}

// A placeholder endpoint gives no server; the text says so instead of
// importing nothing without a word.
TEST(WireGuardText, APlaceholderEndpointSaysWhyNothingImports) {
  for (const std::string host : {"127.0.0.1", "localhost", "0.0.0.0", "[::]"}) {
    SCOPED_TRACE(host);
    const std::string conf = wg::kInterfaceSection + "[Peer]\nPublicKey = " + wg::kPublicKey +
                             "\nAllowedIPs = 0.0.0.0/0\nEndpoint = " + host + ":51820\n";
    auto servers = import_config_text(conf);
    ASSERT_FALSE(servers);
    EXPECT_EQ(servers.error().message,
              "WireGuard Peer.Endpoint " + std::string(host == "[::]" ? "::" : host) +
                  " is a placeholder address (this computer, or no address at all), not a server: nothing was "
                  "imported");
  }
}

// Link forms of other clients, each with the members a user sees in it.
TEST(OtherClientsForms, ImportWithTheirFields) {
  const std::string socks_body = base64_std("proxy-user:pa??ss~word@socks.example.net:1080");
  ASSERT_NE(socks_body.find('/'), std::string::npos);
  const std::string reality_key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  const std::string vmess_reality =
      R"({"v":"2","ps":"vm-reality","add":"v.example.net","port":"443","id":"0b6c1d52-aaaa-4bbb-8ccc-123456789abc",)"
      R"("net":"xhttp","path":"/x","tls":"reality","sni":"www.example.com","fp":"chrome","pbk":")" +
      reality_key + R"(","sid":"ab12","spx":"/s"})";
  // Standard base64 keys with "+" and "/", written into the query unescaped.
  const std::string wg_query = "private_key=" + wg::kPrivateKey + "&public_key=" + wg::kPublicKey +
                               "&preshared_key=" + wg::kPresharedKey + "&address=10.0.0.2/32";
  // Two 16-byte keys (server, user) whose base64 holds "+" and "/".
  const std::string eih = "+/8AAQIDBAUGBwgJCgsMDQ==:/O8DBAUGBwgJCgsMDQ4PEA==";
  const struct {
    const char* label;
    std::string link;
    std::initializer_list<std::string_view> path;
    std::string expected;
  } cases[] = {
      {"Shadowsocks 2022, multi-user keys unescaped", "ss://2022-blake3-aes-128-gcm:" + eih + "@s.example.net:8388#e",
       {"password"}, "\"" + eih + "\""},
      {"Shadowsocks 2022, multi-user keys unescaped, the server", "ss://2022-blake3-aes-128-gcm:" + eih +
       "@s.example.net:8388#e", {"server"}, R"("s.example.net")"},
      {"Shadowsocks 2022, multi-user keys escaped", "ss://2022-blake3-aes-128-gcm:" +
       url::percent_encode(eih, url::PercentEncodeSet::component) + "@s.example.net:8388#e", {"password"},
       "\"" + eih + "\""},
      {"Shadowsocks, plain text decoded once", "ss://aes-256-gcm:p%2541ss@s.example.net:8388#p", {"password"},
       R"("p%41ss")"},
      {"VLESS with xtls: TLS", vless("x.example.net", "x", "security=xtls&type=tcp"), {"tls"}, R"({"enabled":true})"},
      {"VLESS with xtls and the Vision flow", vless("x.example.net", "x", "security=xtls&flow=xtls-rprx-vision&sni=s.example"),
       {"tls", "server_name"}, R"("s.example")"},
      {"VMess REALITY over XHTTP", "vmess://" + base64_std(vmess_reality), {"tls"},
       R"({"enabled":true,"reality":{"enabled":true,"public_key":")" + reality_key +
           R"(","short_id":"ab12","spider_x":"/s"},"server_name":"www.example.com",)"
           R"("utls":{"enabled":true,"fingerprint":"chrome"}})"},
      {"VMess REALITY transport", "vmess://" + base64_std(vmess_reality), {"transport"},
       R"({"host":null,"path":"/x","type":"xhttp"})"},
      {"SOCKS whose whole body is base64", "socks://" + socks_body + "#s", {"server"}, R"("socks.example.net")"},
      {"SOCKS base64 user", "socks://" + socks_body + "#s", {"username"}, R"("proxy-user")"},
      {"SOCKS base64 password", "socks://" + socks_body + "#s", {"password"}, R"("pa??ss~word")"},
      {"HTTPS proxy", "https://proxy-user:pa%3Fss@h.example.net:8443#h", {"tls"},
       R"({"enabled":true,"insecure":false,"server_name":"h.example.net"})"},
      {"HTTPS proxy user", "https://proxy-user:pa%3Fss@h.example.net:8443#h", {"username"}, R"("proxy-user")"},
      {"HTTPS proxy password", "https://proxy-user:pa%3Fss@h.example.net:8443#h", {"password"}, R"("pa?ss")"},
      {"HTTPS proxy port", "https://proxy-user:pw@h.example.net#h", {"server_port"}, "443"},
      {"WireGuard, snake_case keys", "wireguard://w.example.net:51820?" + wg_query + "#w", {"private_key"},
       "\"" + wg::kPrivateKey + "\""},
      {"WireGuard, snake_case peer keys", "wireguard://w.example.net:51820?" + wg_query + "#w", {"peers"},
       R"([{"address":"w.example.net","allowed_ips":["0.0.0.0/0","::/0"],"port":51820,"pre_shared_key":")" +
           wg::kPresharedKey + R"(","public_key":")" + wg::kPublicKey + "\"}]"},
      {"AmneziaWG, snake_case keys", "awg://w.example.net:51820?" + wg_query + "&jc=4#a", {"type"}, R"("amneziawg")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto report = import_config_report(c.link);
    ASSERT_TRUE(report) << report.error().message;
    if (report->servers.size() != 1) {
      ADD_FAILURE() << report->servers.size() << " servers; " << testing::PrintToString(refusal_notice(report->skipped));
      continue;
    }
    EXPECT_EQ(member(report->servers[0], c.path), c.expected);
  }
}

// What no core can carry is refused with the reason, not imported to fail at
// connect.
TEST(OtherClientsForms, ObsoleteXtlsFlowsAreRefusedWithTheReason) {
  auto report = import_config_report(vless("x.example.net", "old", "security=xtls&flow=xtls-rprx-direct"));
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->servers.empty());
  EXPECT_EQ(refusal_notice(report->skipped),
            "not imported (1): old: XTLS flow is obsolete and no current core runs it: xtls-rprx-direct");
}

// A web page is no server: an https link without user information stays
// outside the import.
TEST(OtherClientsForms, AnHttpsLinkWithoutCredentialsIsNoServer) {
  auto report = import_config_report("https://h.example.net/page\nhttps://@h.example.net:443/");
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->servers.empty());
  EXPECT_EQ(refusal_notice(report->skipped), std::nullopt);
}

TEST(RefusalNotice, NamesTheFirstFewAndCountsAll) {
  SkippedEntries skipped;
  skipped.add("line 1", "not a supported share link, or a malformed one");
  EXPECT_EQ(refusal_notice(skipped), std::nullopt);
  for (int i = 2; i <= 5; ++i) skipped.add("line " + std::to_string(i), "reason " + std::to_string(i), true);
  EXPECT_EQ(refusal_notice(skipped),
            "not imported (4): line 2: reason 2; line 3: reason 3; line 4: reason 4; ...");
}

}  // namespace
}  // namespace tovra::servers
