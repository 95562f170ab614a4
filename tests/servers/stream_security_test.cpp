/*
 * Checks how the query values of a share link become the TLS and transport parts of an outbound
 * JSON object. The path from a whole query map runs through apply_stream_security, which the
 * tables feed by way of run_security_cases. The steps beneath it, building a transport, folding
 * its name, reading its extra settings and splitting lists, are also tested by direct calls.
 * Outbounds are compared whole, so an unexpected key fails a row just as a missing one does.
 */
#include "desktop/servers/stream_security.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/servers/link_test_support.h"

namespace tovra::servers {
namespace {

using test::compact;
using test::json_of;

// One call of apply_stream_security. `type` is the protocol of the outbound and has a say in the
// result, because trojan turns TLS on by default and vless does not.
struct SecurityCase {
  const char* label;
  const char* type;
  // Keys keep the spelling of the link, such as serverName or skip-cert-verify. They are not
  // folded the way parse_normalized_query does it.
  QueryMap query;
  const char* expected;  // the whole outbound afterwards
};

void run_security_cases(const std::vector<SecurityCase>& cases) {
  for (const SecurityCase& c : cases) {
    SCOPED_TRACE(c.label);
    json::Object outbound;
    // Has to be set before the call, which reads the protocol from the outbound itself.
    outbound.set("type", json::Value(c.type));
    apply_stream_security(outbound, c.query);
    // Both sides pass through compact, so the expected text may span lines and list its keys in
    // another order.
    EXPECT_EQ(compact(json::Value(outbound)), compact(json_of(c.expected)));
  }
}

// A security of "none", trimmed and in any case, beats the other hints and the trojan default. A
// blank security counts as a missing one. Without it, the mere presence of a key such as fp, pcs,
// pqv or sni turns TLS on, even if its value is empty.
TEST(ApplyStreamSecurity, DecidesWhetherTlsIsOn) {
  // Turning TLS on and writing a value are separate decisions: a blank pcs gives just "enabled",
  // and pqv alone gives no reality object.
  run_security_cases({
      {"security none wins over sni", "vless", {{"security", "none"}, {"sni", "a.example.com"}}, R"({"type":"vless"})"},
      {"security none wins over fp and pcs", "vless", {{"security", " None "}, {"fp", "chrome"}, {"pcs", "ab"}},
       R"({"type":"vless"})"},
      {"security none alone", "vless", {{"security", "none"}}, R"({"type":"vless"})"},
      {"vless without security", "vless", {}, R"({"type":"vless"})"},
      {"trojan without security", "trojan", {}, R"({"type":"trojan","tls":{"enabled":true}})"},
      {"trojan with a blank security", "trojan", {{"security", " "}}, R"({"type":"trojan","tls":{"enabled":true}})"},
      {"trojan with security none", "trojan", {{"security", "none"}}, R"({"type":"trojan"})"},
      {"tls in capitals", "vless", {{"security", "TLS"}}, R"({"type":"vless","tls":{"enabled":true}})"},
      {"empty fp counts as present", "vless", {{"fp", ""}}, R"({"type":"vless","tls":{"enabled":true}})"},
      {"pqv alone, no reality", "vless", {{"pqv", "key"}}, R"({"type":"vless","tls":{"enabled":true}})"},
      {"blank pcs turns TLS on but is not written", "vless", {{"pcs", " "}},
       R"({"type":"vless","tls":{"enabled":true}})"},
  });
}

// Where several keys mean the same thing, the first one present decides, even when empty: an empty
// sni hides serverName, an empty fp hides fingerprint, and allowInsecure "0" hides insecure "1".
// The value host fills in for a missing server name unless it is an IP address, with or without
// brackets; "1.2.3.4.example" is a name and is taken.
TEST(ApplyStreamSecurity, FillsTheTlsObject) {
  // Reality is switched on by its security value or by pbk alone. Its key, short id and spider_x
  // are then written even if empty, whereas mldsa65_verify appears for a non-blank pqv and keeps
  // its blanks. The flag for insecure is trimmed, so " yes " works, but it is case-sensitive and
  // "True" does not. An alpn of "h2, ,http/1.1" gives two entries, and a lone comma gives no alpn
  // key.
  run_security_cases({
      {"reality with blanks and no keys", "vless", {{"security", " Reality "}},
       R"({"type":"vless","tls":{"enabled":true,
           "reality":{"enabled":true,"public_key":"","short_id":"","spider_x":""}}})"},
      {"full reality", "vless",
       {{"security", "reality"}, {"sni", "www.example.com"}, {"fp", "chrome"}, {"pbk", "PUB"}, {"sid", "ab12"},
        {"spx", "/"}, {"pqv", " V "}},
       R"({"type":"vless","tls":{"enabled":true,"server_name":"www.example.com",
           "utls":{"enabled":true,"fingerprint":"chrome"},
           "reality":{"enabled":true,"public_key":"PUB","short_id":"ab12","spider_x":"/","mldsa65_verify":" V "}}})"},
      {"pbk without reality security", "vless", {{"security", "tls"}, {"pbk", "K"}, {"pqv", "  "}},
       R"({"type":"vless","tls":{"enabled":true,
           "reality":{"enabled":true,"public_key":"K","short_id":"","spider_x":""}}})"},
      {"empty sni hides serverName", "vless", {{"sni", ""}, {"serverName", "b.example.com"}},
       R"({"type":"vless","tls":{"enabled":true}})"},
      {"serverName when no sni", "vless", {{"security", "tls"}, {"serverName", "b.example.com"}},
       R"({"type":"vless","tls":{"enabled":true,"server_name":"b.example.com"}})"},
      {"host name as server name", "vless", {{"security", "tls"}, {"host", "cdn.example.com"}},
       R"({"type":"vless","tls":{"enabled":true,"server_name":"cdn.example.com"}})"},
      {"IPv4 host is no server name", "vless", {{"security", "tls"}, {"host", "1.2.3.4"}},
       R"({"type":"vless","tls":{"enabled":true}})"},
      {"IPv6 host is no server name", "vless", {{"security", "tls"}, {"host", "2001:db8::1"}},
       R"({"type":"vless","tls":{"enabled":true}})"},
      {"bracketed IPv6 host is no server name", "vless", {{"security", "tls"}, {"host", "[2001:db8::1]"}},
       R"({"type":"vless","tls":{"enabled":true}})"},
      {"number-like host name", "vless", {{"security", "tls"}, {"host", "1.2.3.4.example"}},
       R"({"type":"vless","tls":{"enabled":true,"server_name":"1.2.3.4.example"}})"},
      {"empty fp wins over fingerprint", "vless", {{"security", "tls"}, {"fp", ""}, {"fingerprint", "chrome"}},
       R"({"type":"vless","tls":{"enabled":true}})"},
      {"client-fingerprint", "vless", {{"security", "tls"}, {"client-fingerprint", "firefox"}},
       R"({"type":"vless","tls":{"enabled":true,"utls":{"enabled":true,"fingerprint":"firefox"}}})"},
      {"first insecure key decides", "vless", {{"security", "tls"}, {"allowInsecure", "0"}, {"insecure", "1"}},
       R"({"type":"vless","tls":{"enabled":true}})"},
      {"True with a capital is not true", "vless", {{"security", "tls"}, {"allowInsecure", "True"}},
       R"({"type":"vless","tls":{"enabled":true}})"},
      {"skip-cert-verify with blanks", "vless", {{"security", "tls"}, {"skip-cert-verify", " yes "}},
       R"({"type":"vless","tls":{"enabled":true,"insecure":true}})"},
      {"pinning, name check and ECH", "vless",
       {{"security", "tls"}, {"pcs", "AB:CD"}, {"vcn", " name "}, {"ech", "ECHCONF"}},
       R"({"type":"vless","tls":{"enabled":true,"pinned_peer_cert_sha256":"AB:CD",
           "verify_peer_cert_by_name":" name ","ech_config_list":"ECHCONF"}})"},
      {"alpn list", "vless", {{"security", "tls"}, {"alpn", "h2, ,http/1.1"}},
       R"({"type":"vless","tls":{"enabled":true,"alpn":["h2","http/1.1"]}})"},
      {"alpn lone comma", "vless", {{"security", "tls"}, {"alpn", ","}}, R"({"type":"vless","tls":{"enabled":true}})"},
  });
}

// The network comes from type, or from network when type is missing, and is trimmed and
// lower-cased. No row here expects a tls object, so host, path and the other transport keys do not
// turn TLS on. A network or tcp header that is not known is recorded under an "_unsupported" key
// in its folded spelling, "foo" for " FOO ", so the information is not lost.
TEST(ApplyStreamSecurity, BuildsTheTransportAndItsExtras) {
  // A missing host looks different per transport: ws writes empty headers, xhttp and httpupgrade
  // write null, and http leaves the key out. For grpc an empty serviceName still beats path, and
  // mode is compared without trimming, so " multi" does not count. The extra value may be an
  // object or a JSON string holding one, but headers must be an object directly; other values are
  // ignored without failing the outbound.
  run_security_cases({
      {"grpc path as service name", "vless", {{"type", "grpc"}, {"path", "/svc"}},
       R"({"type":"vless","transport":{"type":"grpc","service_name":"/svc"}})"},
      {"empty serviceName wins over path", "vless", {{"type", "GRPC"}, {"serviceName", ""}, {"path", "/x"}},
       R"({"type":"vless","transport":{"type":"grpc","service_name":""}})"},
      {"grpc authority and multi mode", "vless",
       {{"type", " grpc "}, {"service-name", "s"}, {"authority", "a.example"}, {"mode", "MULTI"}},
       R"({"type":"vless","transport":{"type":"grpc","service_name":"s","authority":"a.example","multi_mode":true}})"},
      {"multi with a blank is six characters", "vless", {{"type", "grpc"}, {"mode", " multi"}, {"authority", ""}},
       R"({"type":"vless","transport":{"type":"grpc","service_name":""}})"},
      {"ws without host", "vless", {{"type", "ws"}},
       R"({"type":"vless","transport":{"type":"ws","path":"/","headers":{}}})"},
      {"ws with host and path", "vless", {{"type", "websocket"}, {"host", "h.example"}, {"path", "/p"}},
       R"({"type":"vless","transport":{"type":"ws","path":"/p","headers":{"Host":"h.example"}}})"},
      {"network key when no type", "vless", {{"network", "ws"}},
       R"({"type":"vless","transport":{"type":"ws","path":"/","headers":{}}})"},
      {"h2 without host", "vless", {{"type", "h2"}}, R"({"type":"vless","transport":{"type":"http"}})"},
      {"http with host and path", "vless", {{"type", "http"}, {"host", "h"}, {"path", "/p"}},
       R"({"type":"vless","transport":{"type":"http","path":"/p","host":["h"]}})"},
      {"xhttp without host", "vless", {{"type", "xhttp"}},
       R"({"type":"vless","transport":{"type":"xhttp","path":"/","host":null}})"},
      {"splithttp with mode, extra and headers", "vless",
       {{"type", "splithttp"}, {"host", "h"}, {"path", "/x"}, {"mode", "auto"}, {"extra", R"({"a":1})"},
        {"headers", R"({"X":"y"})"}},
       R"({"type":"vless","transport":{"type":"xhttp","path":"/x","host":"h","mode":"auto",
           "extra":{"a":1},"headers":{"X":"y"}}})"},
      {"extra as a JSON text is parsed again", "vless", {{"type", "xhttp"}, {"extra", R"("{\"a\":1}")"}},
       R"({"type":"vless","transport":{"type":"xhttp","path":"/","host":null,"extra":{"a":1}}})"},
      {"extra array and quoted headers are ignored", "vless",
       {{"type", "xhttp"}, {"extra", "[1]"}, {"headers", R"("{\"X\":\"y\"}")"}, {"mode", ""}},
       R"({"type":"vless","transport":{"type":"xhttp","path":"/","host":null}})"},
      {"broken extra is ignored", "vless", {{"type", "xhttp"}, {"extra", "{"}},
       R"({"type":"vless","transport":{"type":"xhttp","path":"/","host":null}})"},
      {"httpupgrade without host", "vless", {{"type", "http-upgrade"}},
       R"({"type":"vless","transport":{"type":"httpupgrade","path":"/","host":null}})"},
      {"mode and authority only for their transports", "vless", {{"type", "ws"}, {"mode", "multi"}, {"authority", "a"}},
       R"({"type":"vless","transport":{"type":"ws","path":"/","headers":{}}})"},
      {"unknown network", "vless", {{"type", " FOO "}}, R"({"type":"vless","_unsupported_transport":"foo"})"},
      {"tcp with unknown header", "vless", {{"type", "tcp"}, {"headerType", " SRTP"}},
       R"({"type":"vless","_unsupported_tcp_header":"srtp"})"},
      {"tcp with HTTP header", "vless",
       {{"type", "tcp"}, {"headerType", "HTTP"}, {"host", "a.com, b.com"}, {"path", "/x,"}},
       R"({"type":"vless","transport":{"type":"tcp","header":{"type":"http",
           "request":{"path":["/x"],"headers":{"Host":["a.com","b.com"]}}}}})"},
      {"tcp with header none", "vless", {{"type", "raw"}, {"headerType", "none"}}, R"({"type":"vless"})"},
  });
}

// Calls the builder with the four values given separately, which reaches cases such as an empty
// network. An empty network counts as tcp and, without a header, writes no transport even if host
// and path are set.
TEST(BuildTransport, WritesEachNetworkAsItsObject) {
  struct Case {
    const char* label;
    const char* network;
    const char* host;
    // Means different things by network: kcp takes it as the seed, quic ignores it, and the
    // HTTP-like transports use it as a path.
    const char* path;
    // Written through unchanged for kcp and quic, so "none" and "SRTP" appear as given. For tcp,
    // "http" builds a header object whose request stays empty when host and path are.
    const char* header;
    const char* expected;
  };
  // The last row marks a difference from normalize_transport_name, which strips a trailing slash:
  // here "ws/" is an unsupported network.
  const std::vector<Case> cases = {
      {"empty network is tcp", "", "h", "/p", "", R"({"keep":1})"},
      {"tcp http header without host or path", "tcp", "", "", "http",
       R"({"keep":1,"transport":{"type":"tcp","header":{"type":"http","request":{}}}})"},
      {"kcp header kept as written, seed from path", "mKCP", "", "seed", "none",
       R"({"keep":1,"transport":{"type":"kcp","header":{"type":"none"},"seed":"seed"}})"},
      {"kcp without header or seed", "kcp", "h", "", "", R"({"keep":1,"transport":{"type":"kcp"}})"},
      {"quic with header", "quic", "", "/ignored", "SRTP",
       R"({"keep":1,"transport":{"type":"quic","header":{"type":"SRTP"}}})"},
      {"x-http", "x-http", "", "", "", R"({"keep":1,"transport":{"type":"xhttp","path":"/","host":null}})"},
      {"http_upgrade", "http_upgrade", "h", "/u", "",
       R"({"keep":1,"transport":{"type":"httpupgrade","path":"/u","host":"h"}})"},
      {"trailing slash is not removed here", "ws/", "", "", "", R"({"keep":1,"_unsupported_transport":"ws/"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    json::Object outbound;
    // An unrelated key that must survive, which shows that the builder adds to the outbound
    // instead of replacing it.
    outbound.set("keep", json::Value(1));
    build_transport(outbound, c.network, c.host, c.path, c.header);
    EXPECT_EQ(compact(json::Value(outbound)), compact(json_of(c.expected)));
  }
}

// The earlier transport has to be replaced as a whole. If the objects were merged, the path "/old"
// of the ws transport would remain beside the grpc keys.
TEST(BuildTransport, ReplacesAnEarlierTransport) {
  json::Object outbound = json_of(R"({"transport":{"type":"ws","path":"/old"}})").as_object();
  build_transport(outbound, "grpc", "", "svc", "");
  // The literal is not passed through compact, so its keys must stand in the order compact writes
  // them, service_name before type.
  EXPECT_EQ(compact(json::Value(outbound)), R"({"transport":{"service_name":"svc","type":"grpc"}})");
}

// Blanks around the name and its case are ignored, but a trailing slash and the underscore
// spelling are not accepted. A caller holding "xhttp/" has to fold it with
// normalize_transport_name first to get a match.
TEST(IsXhttpNetwork, KnowsTheFourSpellings) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"xhttp", true}, {" XHTTP ", true}, {"x-http", true}, {"SplitHTTP", true}, {"split-http", true},
      {"xhttp/", false}, {"http", false}, {"split_http", false}, {"", false},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(is_xhttp_network(name), expected);
  }
}

// A string value is unwrapped once. The text "{\"a\":1}" parses to an object and is taken; a
// string whose content is itself a quoted "{}" parses to another string and gives nothing. Arrays,
// numbers, null and broken JSON give nothing as well.
TEST(ParseTransportExtra, TakesObjectsAndObjectTexts) {
  struct Case {
    const char* label;
    std::optional<std::string> value;  // JSON text of the value; nothing for no value
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"no value", std::nullopt, std::nullopt},
      {"object", R"({"b":1,"a":{"c":2}})", R"({"a":{"c":2},"b":1})"},
      {"text holding an object", R"("{\"a\":1}")", R"({"a":1})"},
      {"text holding an array", R"("[1]")", std::nullopt},
      {"text holding broken JSON", R"("{")", std::nullopt},
      {"text holding a quoted object is not parsed twice", R"("\"{}\"")", std::nullopt},
      {"array", "[]", std::nullopt},
      {"number", "1", std::nullopt},
      {"null", "null", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Declared outside the condition because the function gets a pointer to it. With no value the
    // pointer is null, the same as a lookup of an absent key returns.
    std::optional<json::Value> value;
    if (c.value) value = json_of(*c.value);
    const auto extra = parse_transport_extra(value ? &*value : nullptr);
    // Stops the test on a mismatch, so that `expected` is known to hold a value when it is
    // dereferenced for an accepted one.
    ASSERT_EQ(extra.has_value(), c.expected.has_value());
    if (extra) {
      EXPECT_EQ(compact(json::Value(*extra)), compact(json_of(*c.expected)));
    }
  }
}

// Trims, lower-cases and strips trailing slashes before the alias is looked up, so "WebSocket/"
// ends as "ws" and "split-http//" as "xhttp". Words that stand for no value, such as "NULL", "0"
// and "false", become empty, which build_transport treats as tcp. "HTTP2" folds to "h2", but
// "http" stays a name of its own, and so do "tcp" and "raw".
TEST(NormalizeTransportName, FoldsAliases) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"WebSocket/", "ws"}, {" NULL ", ""}, {"Http", "http"}, {"", ""}, {"0", ""}, {"none", ""},
      {"false", ""}, {"HTTP2", "h2"}, {"split-http//", "xhttp"}, {"SplitHTTP", "xhttp"}, {"x-http", "xhttp"},
      {"http_upgrade", "httpupgrade"}, {"http-upgrade", "httpupgrade"}, {"tcp", "tcp"}, {"raw", "raw"},
      {"grpc ", "grpc"}, {"h2", "h2"}, {"quic", "quic"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(normalize_transport_name(input), expected);
  }
}

// Pieces are trimmed first and dropped if nothing is left: " a , , b ," splits into four pieces
// and keeps a and b. Trimming also removes the no-break space, the bytes C2 A0 in UTF-8, while a
// blank inside a piece stays. The order of the input is kept, as "c,b,a" shows.
TEST(SplitCommaList, TrimsAndDropsEmptyPieces) {
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {" a , , b ,", {"a", "b"}},
      {"", {}},
      {",", {}},
      {"one", {"one"}},
      {"x y,\xC2\xA0z\xC2\xA0", {"x y", "z"}},
      {"c,b,a", {"c", "b", "a"}},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(split_comma_list(input), expected);
  }
}

}  // namespace
}  // namespace tovra::servers
