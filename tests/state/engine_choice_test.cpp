/*
 * Checks the functions that work out from a server's protocol text and raw JSON which engine has
 * to carry it. Most tests are tables: parse_json turns a row's text into a tree, make_server puts
 * it in a server beside the protocol, and the predicate under test gets the result. The tests for
 * single conditions fix how strictly each one compares case, blanks and value types. The
 * ServerEngine test then checks the combined choice, where several of these conditions compete. No
 * state is shared between tests, so rows can be added or reordered freely.
 */
#include "desktop/state/records/engine_choice.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/json/reader.h"

namespace tovra::state {
namespace {

// A row whose text does not parse fails the test but still yields a default value, so the
// remaining rows run. EXPECT is needed here because the ASSERT macros return without a value and
// cannot be used in a function that returns one.
json::Value parse_json(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Sets only the protocol and the raw tree and leaves the other members at their defaults, so an
// answer depends on these two inputs alone. The protocol is stored exactly as given, which the
// rows about capitals and surrounding blanks rely on.
TovraServer make_server(const std::string& protocol, const std::string& raw) {
  TovraServer s;
  s.protocol = protocol;
  s.raw = parse_json(raw);
  return s;
}

// The members are bare pointers, so rows have to be built from string literals or from text that
// outlives the table. Tables that assemble their JSON at run time use a struct of their own with a
// std::string instead.
struct ServerCase {
  const char* name;
  const char* protocol;
  const char* raw;
  bool expected;
};

// Builds a fresh server for each row, so nothing carries over from one to the next. All rows share
// one EXPECT line, and the trace with the row's name is what tells a failing row from the others.
void run_server_cases(const std::vector<ServerCase>& cases, bool (*test)(const TovraServer&)) {
  for (const ServerCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test(make_server(c.protocol, c.raw)), c.expected);
  }
}

// The whole text has to equal one of four spellings once it is trimmed and lower-cased, so
// "xhttp2" and "x_http" fail. Trimming goes beyond ASCII: the row with an ideographic space in
// front and a no-break space behind still matches.
TEST(IsXhttpNetwork, TrimsAndLowerCases) {
  const struct {
    const char* name;
    bool expected;
  } cases[] = {
      {"xhttp", true},       {"x-http", true},   {"splithttp", true}, {"split-http", true},
      {" XHTTP\t", true},    {"SplitHTTP", true}, {"\u3000x-http\u00a0", true},
      {"x_http", false},     {"split http", false}, {"http", false}, {"", false}, {"xhttp2", false},
  };
  // The row's name is also the input, which is why the empty text appears as a name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_xhttp_network(c.name), c.expected);
  }
}

// A text in _unsupported_transport decides the message even when the TCP header flag is set too.
// If it is null or a number, it is passed over and _unsupported_tcp_header is looked at next. The
// flag's value is added to the message only when it is a short token of letters, digits, "_" and
// "-"; for "a b" or "a.b" the fixed sentence stands alone. An empty text passes as a token, so
// that message ends in a colon and a blank.
TEST(ServerProbeFlagsError, Table) {
  const std::string base = "Unsupported transport in this profile";
  const std::string header = "Unsupported transport in this profile (TCP header)";
  // These two lie on either side of the length limit: 32 characters are still repeated in the
  // message, 33 are dropped.
  const std::string token32(32, 'a');
  const std::string token33(33, 'a');
  const struct {
    std::string raw;
    std::optional<std::string> expected;
  } cases[] = {
      {R"({"_unsupported_transport":"quic"})", base + ": quic"},
      {R"({"_unsupported_transport":"Ab_9-z"})", base + ": Ab_9-z"},
      {R"({"_unsupported_transport":""})", base + ": "},
      {R"({"_unsupported_transport":")" + token32 + R"("})", base + ": " + token32},
      {R"({"_unsupported_transport":")" + token33 + R"("})", base},
      {R"({"_unsupported_transport":"a b"})", base},
      {R"({"_unsupported_transport":"a.b"})", base},
      {R"({"_unsupported_transport":"caf\u00e9"})", base},
      {R"({"_unsupported_transport":"quic","_unsupported_tcp_header":"http"})", base + ": quic"},
      {R"({"_unsupported_transport":5,"_unsupported_tcp_header":"http"})", header + ": http"},
      {R"({"_unsupported_transport":null,"_unsupported_tcp_header":"h t"})", header},
      {R"({"_unsupported_tcp_header":""})", header + ": "},
      {R"({"_unsupported_transport":null})", std::nullopt},
      {R"({"_unsupported_tcp_header":{"type":"http"}})", std::nullopt},
      {R"({"type":"vless"})", std::nullopt},
      {R"(["_unsupported_transport","quic"])", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const Status status = server_probe_flags_error(make_server("vless", c.raw));
    // Success becomes nullopt and failure becomes its message, so one comparison checks both
    // whether there is an error and what it says.
    EXPECT_EQ(status ? std::nullopt : std::optional<std::string>(status.error().message), c.expected);
  }
}

// Either the protocol or the raw "type" is enough, both compared without regard to case but not
// trimmed, so " amneziawg" with an empty raw object fails. An _xray_root member does not change
// this answer, while needs_xray_engine says true for such a server as well. The two predicates can
// therefore both hold, and a caller that asks both has to rank them.
TEST(IsAwgEngineServer, Table) {
  run_server_cases(
      {
          {"protocol exact", "amneziawg", "null", true},
          {"protocol mixed case", "AmneziaWG", "{}", true},
          {"protocol untrimmed", " amneziawg", "{}", false},
          {"raw type upper case", "wireguard", R"({"type":"AMNEZIAWG"})", true},
          {"plain wireguard", "wireguard", R"({"type":"wireguard"})", false},
          {"raw type not a string", "wireguard", R"({"type":["amneziawg"]})", false},
          {"raw not an object", "wireguard", R"(["amneziawg"])", false},
          {"xray marker does not hide it", "amneziawg", R"({"_xray_root":{}})", true},
      },
      is_awg_engine_server);
}

// Some markers count by their mere presence: _xray_root and tls.pinned_peer_cert_sha256 give true
// even when null, and an empty ech_config_list does too. Place matters, since ech_config_list
// outside tls and mldsa65_verify outside reality are ignored. The uTLS fingerprint has to begin
// with "hello" in any case, so "hello" itself passes and "hell" does not. That rule also depends
// on the protocol, compared byte for byte: "hello_x" gives false for shadowsocks and for "Trojan".
TEST(NeedsXrayEngine, MarkersTlsAndTransports) {
  // Transport types differ in strictness: "mKCP" and "gRPC" match in mixed case, but the HTTP
  // header rule wants "tcp" or "raw" and "http" exactly. For gRPC options, null and empty text
  // mean not set, while 0 and false are values and give true; multi_mode counts only as the
  // boolean true. XHTTP is searched for at any depth inside transport but not in unrelated members
  // such as "extra". A transport that is just the text "xhttp" gives false, as
  // uses_xhttp_transport does for a bare text.
  run_server_cases(
      {
          {"xray root, any value", "hysteria2", R"({"_xray_root":null})", true},
          {"xray root on an AmneziaWG server", "amneziawg", R"({"_xray_root":{}})", true},
          {"raw not an object", "vless", R"(["_xray_root"])", false},
          {"plain vless ws", "vless", R"({"transport":{"type":"ws"},"tls":{"enabled":true}})", false},
          {"plain trojan", "trojan", R"({"tls":{"utls":{"fingerprint":"chrome"}}})", false},

          {"utls hello fingerprint", "vless", R"({"tls":{"utls":{"fingerprint":"HelloChrome_Auto"}}})", true},
          {"utls exactly hello", "vmess", R"({"tls":{"utls":{"fingerprint":"hello"}}})", true},
          {"utls hell is too short", "trojan", R"({"tls":{"utls":{"fingerprint":"hell"}}})", false},
          {"utls hello on shadowsocks", "shadowsocks", R"({"tls":{"utls":{"fingerprint":"hello_x"}}})", false},
          {"utls hello with protocol in capitals", "Trojan", R"({"tls":{"utls":{"fingerprint":"hello_x"}}})",
           false},

          {"pinned peer certificate", "shadowsocks", R"({"tls":{"pinned_peer_cert_sha256":null}})", true},
          {"verify by name", "vmess", R"({"tls":{"verify_peer_cert_by_name":"a"}})", true},
          {"ech config list", "hysteria2", R"({"tls":{"ech_config_list":[]}})", true},
          {"ech outside tls", "vless", R"({"ech_config_list":[]})", false},
          {"mldsa65 in reality", "trojan", R"({"tls":{"reality":{"mldsa65_verify":""}}})", true},
          {"mldsa65 in tls", "trojan", R"({"tls":{"mldsa65_verify":""}})", false},

          {"kcp", "vmess", R"({"transport":{"type":"kcp"}})", true},
          {"mKCP mixed case", "vmess", R"({"transport":{"type":"mKCP"}})", true},
          {"tcp with http header", "vmess", R"({"transport":{"type":"tcp","header":{"type":"http"}}})", true},
          {"raw with http header", "vmess", R"({"transport":{"type":"raw","header":{"type":"http"}}})", true},
          {"TCP in capitals with http header", "vmess", R"({"transport":{"type":"TCP","header":{"type":"http"}}})",
           false},
          {"tcp with HTTP header in capitals", "vmess", R"({"transport":{"type":"tcp","header":{"type":"HTTP"}}})",
           false},
          {"tcp with none header", "vmess", R"({"transport":{"type":"tcp","header":{"type":"none"}}})", false},

          {"grpc plain", "trojan", R"({"transport":{"type":"grpc","service_name":"s"}})", false},
          {"grpc empty user agent", "trojan", R"({"transport":{"type":"grpc","user_agent":""}})", false},
          {"grpc null authority", "trojan", R"({"transport":{"type":"grpc","authority":null}})", false},
          {"grpc user agent 0", "trojan", R"({"transport":{"type":"grpc","user_agent":0}})", true},
          {"grpc user agent false", "trojan", R"({"transport":{"type":"grpc","user_agent":false}})", true},
          {"gRPC authority", "trojan", R"({"transport":{"type":"gRPC","authority":"a.example"}})", true},
          {"grpc health check timeout", "trojan", R"({"transport":{"type":"grpc","health_check_timeout":"5s"}})",
           true},
          {"grpc initial window", "trojan", R"({"transport":{"type":"grpc","initial_windows_size":0}})", true},
          {"grpc multi mode", "trojan", R"({"transport":{"type":"grpc","multi_mode":true}})", true},
          {"grpc multi mode as text", "trojan", R"({"transport":{"type":"grpc","multi_mode":"true"}})", false},
          {"grpc multi mode false", "trojan", R"({"transport":{"type":"grpc","multi_mode":false}})", false},

          {"xhttp transport", "vless", R"({"transport":{"type":" SplitHTTP "}})", true},
          {"xhttp settings deep in transport", "vless", R"({"transport":{"extra":{"xhttpSettings":null}}})", true},
          {"transport as a bare text", "vless", R"({"transport":"xhttp"})", false},
          {"stream settings network", "vless", R"({"streamSettings":{"network":"xhttp"}})", true},
          {"stream settings splithttp settings", "vless", R"({"streamSettings":{"splithttpSettings":{}}})", true},
          {"stream settings ws", "vless", R"({"streamSettings":{"network":"ws"}})", false},
          {"network text", "vmess", R"({"network":" X-HTTP "})", true},
          {"network ws", "vmess", R"({"network":"ws"})", false},
          {"network not a text", "vmess", R"({"network":["xhttp"]})", false},
          {"xhttp elsewhere in raw is not looked for", "vmess", R"({"extra":{"network":"xhttp"}})", false},
      },
      needs_xray_engine);
}

// Every condition has to hold at once: protocol exactly "vless", reality.enabled the boolean true,
// a spider X that is not blank, and a transport of "tcp", "raw" or "grpc" compared byte for byte.
// A missing transport or a type that is not text counts as tcp, so the number 7 passes where
// "GRPC" fails. A _sing_box_root member rules the server out even when null. A detour does so only
// as non-empty text: "chain" gives false, "" and 1 change nothing.
TEST(NeedsXrayEngine, VlessRealityWithSpiderX) {
  const char* reality = R"("tls":{"reality":{"enabled":true,"spider_x":"/path"}})";
  // The REALITY text is a bare member without outer braces, so other members can be put beside it.
  // The comma is added only when something follows, because with("") would otherwise produce JSON
  // that does not parse.
  auto with = [&](const std::string& extra) {
    return "{" + std::string(reality) + (extra.empty() ? "" : "," + extra) + "}";
  };
  // No row carries another reason for Xray, so a true answer can come only from the spider X rule.
  // The grpc row shows this: gRPC without options is false in the table above and true here.
  const struct {
    const char* name;
    const char* protocol;
    std::string raw;
    bool expected;
  } cases[] = {
      {"no transport means tcp", "vless", with(""), true},
      {"tcp", "vless", with(R"("transport":{"type":"tcp"})"), true},
      {"raw", "vless", with(R"("transport":{"type":"raw"})"), true},
      {"grpc", "vless", with(R"("transport":{"type":"grpc"})"), true},
      {"non-text type means tcp", "vless", with(R"("transport":{"type":7})"), true},
      {"GRPC compared byte for byte", "vless", with(R"("transport":{"type":"GRPC"})"), false},
      {"ws", "vless", with(R"("transport":{"type":"ws"})"), false},
      {"sing-box root", "vless", with(R"("_sing_box_root":null)"), false},
      {"detour", "vless", with(R"("detour":"chain")"), false},
      {"empty detour", "vless", with(R"("detour":"")"), true},
      {"non-text detour", "vless", with(R"("detour":1)"), true},
      {"protocol in capitals", "VLESS", with(""), false},
      {"vmess", "vmess", with(""), false},
      {"enabled as text", "vless", R"({"tls":{"reality":{"enabled":"true","spider_x":"/p"}}})", false},
      {"disabled", "vless", R"({"tls":{"reality":{"enabled":false,"spider_x":"/p"}}})", false},
      {"no spider x", "vless", R"({"tls":{"reality":{"enabled":true,"public_key":"k"}}})", false},
      {"blank spider x", "vless", R"({"tls":{"reality":{"enabled":true,"spider_x":" \t"}}})", false},
      {"camel-case spider x", "vless", R"({"tls":{"reality":{"enabled":true,"spiderX":"/p"}}})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(needs_xray_engine(make_server(c.protocol, c.raw)), c.expected);
  }
}

TEST(IsOfficialHysteria2Compatible, Table) {
  // The obfs member restricts the answer only when its type is text. A bare text, an empty object
  // or a numeric type passes, whereas an empty type fails because it is text and names neither
  // salamander nor gecko. Case is ignored, so "Salamander" passes, but " salamander" with its
  // blank does not.
  run_server_cases(
      {
          {"plain", "hysteria2", R"({"_raw_link":"hysteria2://p@h:443","password":"p"})", true},
          {"protocol mixed case", "Hysteria2", R"({"_raw_link":"hysteria2://h","password":"p"})", true},
          {"protocol untrimmed", "hysteria2 ", R"({"_raw_link":"hysteria2://h","password":"p"})", false},
          {"protocol hy2", "hy2", R"({"_raw_link":"hy2://h","password":"p"})", false},
          {"hy2 link in capitals", "hysteria2", R"({"_raw_link":"HY2://h","password":"p"})", true},
          {"link with blanks around", "hysteria2", R"({"_raw_link":"  hysteria2://h\n","password":"p"})", true},
          {"hysteria v1 link", "hysteria2", R"({"_raw_link":"hysteria://h","password":"p"})", false},
          {"no link", "hysteria2", R"({"password":"p"})", false},
          {"link not a text", "hysteria2", R"({"_raw_link":["hy2://h"],"password":"p"})", false},
          {"blank password", "hysteria2", R"({"_raw_link":"hy2://h","password":"  "})", false},
          {"no password", "hysteria2", R"({"_raw_link":"hy2://h"})", false},
          {"password not a text", "hysteria2", R"({"_raw_link":"hy2://h","password":1234})", false},
          {"obfs text", "hysteria2", R"({"_raw_link":"hy2://h","password":"p","obfs":"custom"})", true},
          {"obfs without type", "hysteria2", R"({"_raw_link":"hy2://h","password":"p","obfs":{}})", true},
          {"obfs type not a text", "hysteria2", R"({"_raw_link":"hy2://h","password":"p","obfs":{"type":1}})",
           true},
          {"Salamander", "hysteria2", R"({"_raw_link":"hy2://h","password":"p","obfs":{"type":"Salamander"}})",
           true},
          {"gecko", "hysteria2", R"({"_raw_link":"hy2://h","password":"p","obfs":{"type":"gecko"}})", true},
          {"salamander with a blank", "hysteria2",
           R"({"_raw_link":"hy2://h","password":"p","obfs":{"type":" salamander"}})", false},
          {"other obfs", "hysteria2", R"({"_raw_link":"hy2://h","password":"p","obfs":{"type":"xor"}})", false},
          {"empty obfs type", "hysteria2", R"({"_raw_link":"hy2://h","password":"p","obfs":{"type":""}})", false},
          {"raw not an object", "hysteria2", R"(["hy2://h"])", false},
      },
      is_official_hysteria2_compatible);
}

// A probe asks for a server's engine without joining it to its document:
// the answer is the one the whole tree gives.
TEST(ServerEngine, IsTheEngineOfTheServerWithItsDocument) {
  // One tree serves all rows, whichever kind it is filed under. The expected engines differ all
  // the same, so they have to follow from the server's own protocol and raw members.
  const json::Value document = parse_json(
      R"({"outbounds":[{"type":"vless","tag":"a","tls":{"reality":{"enabled":true,"spider_x":"/p"}}}],)"
      R"("route":{"rules":[]}})");
  // The first server has the shape that the spider X table sends to Xray; its _sing_box_document
  // member is what keeps it on sing-box. That member lifts only the spider X rule, since the mKCP
  // row carries it too and still gets Xray. AmneziaWG is recognised here by the raw type, as the
  // protocol says "wireguard".
  const struct {
    const char* name;
    const char* protocol;
    const char* raw;
    ProviderDocumentKind kind;
    ConnectionEngine expected;
  } cases[] = {
      {"sing-box document, REALITY with spider X", "vless",
       R"({"type":"vless","tls":{"reality":{"enabled":true,"spider_x":"/p"}},"_sing_box_document":"d"})",
       ProviderDocumentKind::SingBox, ConnectionEngine::SingBox},
      {"Xray document", "trojan", R"({"type":"trojan","_xray_document":"d"})", ProviderDocumentKind::Xray,
       ConnectionEngine::SingBoxXray},
      {"sing-box document, mKCP", "vless", R"({"type":"vless","transport":{"type":"kcp"},"_sing_box_document":"d"})",
       ProviderDocumentKind::SingBox, ConnectionEngine::SingBoxXray},
      {"sing-box document, AmneziaWG", "wireguard", R"({"type":"amneziawg","_sing_box_document":"d"})",
       ProviderDocumentKind::SingBox, ConnectionEngine::AmneziaWg},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TovraServer s = make_server(c.protocol, c.raw);
    for (const bool joined : {true, false}) {
      // With its document, and naming one the list lacks (which builders refuse).
      s.document = joined ? make_provider_document(c.kind, document) : ProviderDocumentRef();
      EXPECT_EQ(server_engine(s), c.expected);
      // The engine stored by parse_server has to agree with the direct call in both rounds, or a
      // server would be shown with one engine and probed with another.
      EXPECT_EQ(parse_server(s).engine, c.expected);
    }
  }
}

// The search walks objects and arrays to any depth and judges a text by its key. Under net,
// network, type or transport, in any case, the text is compared as a network name; elsewhere, and
// as an array element, it is ignored. The settings keys count by presence, even with null. An
// object under such a key is searched in turn: {"type":{"net":"xhttp"}} is true through the inner
// net, while {"type":{"x":"xhttp"}} is false because x is no network key.
TEST(UsesXhttpTransport, Table) {
  const struct {
    const char* value;
    bool expected;
  } cases[] = {
      {R"({"net":"xhttp"})", true},
      {R"({"Network":"split-http"})", true},
      {R"({"TYPE":" XHTTP "})", true},
      {R"({"type":"ws"})", false},
      {R"({"net":5})", false},
      {R"({"name":"xhttp"})", false},
      {R"({"transport":"splithttp"})", true},
      {R"({"transport":"ws"})", false},
      {R"({"Transport":{"type":"x-http"}})", true},
      {R"({"transport":{"type":"grpc"}})", false},
      {R"({"xhttpSettings":null})", true},
      {R"({"SplitHTTPSettings":1})", true},
      {R"({"type":{"x":"xhttp"}})", false},
      {R"({"type":{"net":"xhttp"}})", true},
      {R"({"outbounds":[{"tag":"a"},{"streamSettings":{"network":"xhttp"}}]})", true},
      {R"({"outbounds":[{"tag":"xhttp"}]})", false},
      {R"([1,"xhttp",{"net":"splithttp"}])", true},
      {R"(["xhttp"])", false},
      {R"("xhttp")", false},
      {R"({})", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(uses_xhttp_transport(parse_json(c.value)), c.expected);
  }
}

// spider_x is tried first and spiderX second, both spelled exactly so. A candidate that is blank
// or not text is skipped and does not end the search: "  " beside "/c" gives "/c". Blanks serve
// only to judge emptiness, and the value comes back untrimmed, as " /b " shows. Anything but an
// object gives nullopt.
TEST(GetRealitySpiderX, Table) {
  const struct {
    const char* reality;
    std::optional<std::string> expected;
  } cases[] = {
      {R"({"spider_x":"/a"})", "/a"},
      {R"({"spiderX":" /b "})", " /b "},
      {R"({"spider_x":"/a","spiderX":"/c"})", "/a"},
      {R"({"spider_x":"  ","spiderX":"/c"})", "/c"},
      {R"({"spider_x":5,"spiderX":"/c"})", "/c"},
      {R"({"spider_x":"\u3000\u00a0"})", std::nullopt},
      {R"({"spider_x":""})", std::nullopt},
      {R"({"SpiderX":"/a","spiderx":"/b"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(["/a"])", std::nullopt},
      {R"("/a")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reality);
    EXPECT_EQ(get_reality_spider_x(parse_json(c.reality)), c.expected);
  }
}

}  // namespace
}  // namespace tovra::state
