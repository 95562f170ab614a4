#include "desktop/coreconfig/outbound_sanitize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json/reader.h"
#include "common/text/text.h"
#include "desktop/coreconfig/messages.h"
#include "tests/support/temp_dir.h"

namespace tovra::coreconfig {
namespace {

using json::Value;

Value parse_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

std::string fixture(const std::string& name) {
  return test::read_all(std::string(TOVRA_FIXTURE_DIR) + "/coreconfig/certificates/" + name);
}

// The DER bytes of a one-block PEM text.
std::string der_of(const std::string& pem) {
  const auto begin = pem.find('\n') + 1;
  const auto end = pem.find("-----END");
  std::string body;
  for (char c : pem.substr(begin, end - begin)) {
    if (c != '\n') body += c;
  }
  return text::base64_decode(body).value();
}

std::string pem_of(const std::string& der) {
  return "-----BEGIN CERTIFICATE-----\n" + text::base64_encode(der) + "\n-----END CERTIFICATE-----\n";
}

Value with_certificate(Value certificate) {
  json::Object tls;
  tls.set("enabled", Value(true));
  tls.set("certificate", std::move(certificate));
  json::Object outbound;
  outbound.set("type", Value("trojan"));
  outbound.set("tls", Value(std::move(tls)));
  return Value(std::move(outbound));
}

TEST(SanitizeOutboundTls, NonObjectsPassUnchanged) {
  for (const char* text : {R"("vless")", R"([{"tls": {"certificate": 5}}])", "null", "12"}) {
    SCOPED_TRACE(text);
    Value v = parse_json(text);
    const Value before = v;
    EXPECT_TRUE(sanitize_outbound_tls(v).has_value());
    EXPECT_EQ(v, before);
  }
}

TEST(SanitizeOutboundTls, RealitySpiderOptionsAreRemoved) {
  Value v = parse_json(R"({"type": "vless", "tls": {"enabled": true, "reality": {"enabled": true,
      "public_key": "k", "spider_x": "/a", "spiderX": "/b", "short_id": "01"}}})");
  ASSERT_TRUE(sanitize_outbound_tls(v).has_value());
  EXPECT_EQ(v, parse_json(R"({"type": "vless", "tls": {"enabled": true, "reality": {"enabled": true,
      "public_key": "k", "short_id": "01"}, "utls": {"enabled": true, "fingerprint": "chrome"}}})"));

  Value not_object = parse_json(R"({"type": "vless", "tls": {"reality": "spider_x"}, "spider_x": 1})");
  const Value before = not_object;
  ASSERT_TRUE(sanitize_outbound_tls(not_object).has_value());
  EXPECT_EQ(not_object, before);
}

TEST(SanitizeOutboundTls, BrutalIsRemovedOnlyForH2mux) {
  struct Case {
    const char* multiplex;
    bool keeps_brutal;
  } cases[] = {
      {R"({"enabled": false, "brutal": {"enabled": true}})", true},
      {R"({"protocol": " H2MUX ", "brutal": {"enabled": true, "up_mbps": 10}})", false},
      {R"({"enabled": true, "brutal": {"enabled": true}})", false},
      {R"({"enabled": true, "protocol": "smux", "brutal": {"enabled": true}})", true},
      {R"({"enabled": true, "protocol": "yamux", "brutal": {"enabled": true}})", true},
      {R"({"enabled": true, "brutal": {"enabled": "true"}})", true},
      {R"({"enabled": true, "brutal": {"enabled": false}})", true},
      {R"({"enabled": "yes", "protocol": 7, "brutal": {"enabled": true}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.multiplex);
    Value v = parse_json(std::string(R"({"type": "vmess", "multiplex": )") + c.multiplex + "}");
    ASSERT_TRUE(sanitize_outbound_tls(v).has_value());
    const Value* mux = v.get("multiplex");
    ASSERT_NE(mux, nullptr);
    EXPECT_EQ(mux->get("brutal") != nullptr, c.keeps_brutal);
  }
}

TEST(SanitizeOutboundTls, MultiplexStaysOnlyOnTypesThatHaveIt) {
  struct Case {
    const char* outbound;
    bool keeps;
  } cases[] = {
      {R"({"type": "shadowsocks"})", true},
      {R"({"type": "vmess"})", true},
      {R"({"type": "trojan"})", true},
      {R"({"type": "vless"})", true},
      {R"({"type": "vless", "flow": ""})", true},
      {R"({"type": "vless", "flow": "xtls-rprx-vision"})", false},
      {R"({"type": "hysteria2"})", false},
      {R"({"type": "direct"})", false},
      {R"({"type": "wireguard"})", false},
      {R"({"type": "selector"})", false},
      {R"({"type": "VMess"})", false},
      {R"({})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outbound);
    Value v = parse_json(c.outbound);
    v.as_object().set("multiplex", parse_json(R"({"enabled": true, "protocol": "smux"})"));
    ASSERT_TRUE(sanitize_outbound_tls(v).has_value());
    EXPECT_EQ(v.get("multiplex") != nullptr, c.keeps);
  }
  // Whatever its value: sing-box refuses the key itself on these types.
  Value odd = parse_json(R"({"type": "tuic", "multiplex": true})");
  ASSERT_TRUE(sanitize_outbound_tls(odd).has_value());
  EXPECT_EQ(odd.get("multiplex"), nullptr);
}

TEST(SanitizeOutboundTls, WellFormedCertificatesPass) {
  const std::string a = fixture("test-a.pem");
  const std::string b = fixture("test-b.pem");
  std::string crlf_wrapped;  // body lines ending in CR LF, with blanks and a tab
  for (char c : a) {
    if (c == '\n') crlf_wrapped += "  \r\n\t"; else crlf_wrapped += c;
  }
  const std::vector<Value> accepted = {
      Value(a),
      Value("# first\n" + a + "comment between\n" + b + "trailing text"),
      Value(crlf_wrapped),
      Value("prefix on the same line " + a),
      Value(json::Array{Value(a), Value(b)}),
      // Array items are joined with a line feed, so a block may span items.
      Value(json::Array{Value(a.substr(0, 40)), Value(a.substr(40))}),
  };
  for (const Value& certificate : accepted) {
    SCOPED_TRACE(json::to_compact(certificate));
    Value v = with_certificate(certificate);
    const Value before = v;
    const Status s = sanitize_outbound_tls(v);
    EXPECT_TRUE(s.has_value()) << s.error().message;
    EXPECT_EQ(v, before);
  }
}

TEST(SanitizeOutboundTls, MalformedCertificatesAreRefused) {
  const std::string a = fixture("test-a.pem");
  const std::string der = der_of(a);
  const std::string begin = "-----BEGIN CERTIFICATE-----\n";
  struct Case {
    const char* name;
    Value certificate;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"number", Value(5), msg::kTlsCertificateNotPem},
      {"object", parse_json(R"({"pem": "x"})"), msg::kTlsCertificateNotPem},
      {"array with a number", Value(json::Array{Value(a), Value(1)}), msg::kTlsCertificateArrayNotStrings},
      {"empty text", Value(""), msg::kTlsCertificateNoPem},
      {"empty array", Value(json::Array{}), msg::kTlsCertificateNoPem},
      {"no block", Value("MIIBgTCCASeg"), msg::kTlsCertificateNoPem},
      {"lower-case marker", Value("-----begin certificate-----\nAA==\n-----end certificate-----"),
       msg::kTlsCertificateNoPem},
      {"no end marker", Value(begin + "MIIBgTCCASeg\n"), msg::kTlsCertificateNoEndMarker},
      {"second block unterminated", Value(a + begin + "AAAA"), msg::kTlsCertificateNoEndMarker},
      {"bad base64", Value(begin + "MIIB*gTCC\n-----END CERTIFICATE-----"), msg::kTlsCertificateBadBase64},
      {"unpadded base64", Value(begin + "MII\n-----END CERTIFICATE-----"), msg::kTlsCertificateBadBase64},
      {"empty body", Value(begin + "-----END CERTIFICATE-----"), msg::kTlsCertificateBadX509},
      {"not DER", Value(pem_of("hello world")), msg::kTlsCertificateBadX509},
      // A well-formed DER SEQUENCE that is no certificate.
      {"other DER", Value(pem_of(std::string("\x30\x03\x02\x01\x01", 5))), msg::kTlsCertificateBadX509},
      {"truncated", Value(pem_of(der.substr(0, der.size() - 1))), msg::kTlsCertificateBadX509},
      {"one byte too many", Value(pem_of(der + std::string(1, '\0'))), msg::kTlsCertificateTrailingX509},
      {"two certificates in one block", Value(pem_of(der + der)), msg::kTlsCertificateTrailingX509},
      {"bad second block", Value(a + pem_of("nope")), msg::kTlsCertificateBadX509},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value v = with_certificate(c.certificate);
    const Status s = sanitize_outbound_tls(v);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message, c.error);
  }
}

TEST(SanitizeOutboundTls, EarlierChangesStayWhenTheCertificateFails) {
  Value v = parse_json(R"({"type": "vless", "flow": "xtls-rprx-vision", "multiplex": {"enabled": true},
      "tls": {"reality": {"spider_x": "/"}, "certificate": ""}})");
  ASSERT_FALSE(sanitize_outbound_tls(v).has_value());
  EXPECT_EQ(v.get("multiplex"), nullptr);
  EXPECT_EQ(v.get("tls")->get("reality")->get("spider_x"), nullptr);
}

TEST(ProviderAllowList, OutboundTypes) {
  for (const char* type : {"direct", "socks", "http", "shadowsocks", "vmess", "trojan", "vless", "hysteria",
                           "hysteria2", "tuic", "anytls", "selector", "urltest"}) {
    EXPECT_TRUE(is_allowed_provider_outbound_type(type)) << type;
  }
  for (const char* type : {"tor", "ssh", "shadowtls", "tailscale", "block", "dns", "wireguard", "VLESS", "", "naive"}) {
    EXPECT_FALSE(is_allowed_provider_outbound_type(type)) << type;
  }
}

TEST(ProviderAllowList, EntriesOutsideTheListAreLeftOut) {
  struct Case {
    const char* entry;
    ProviderEntryList list;
    bool kept;
  } cases[] = {
      {R"({"type": "vless", "tag": "a"})", ProviderEntryList::outbounds, true},
      {R"({"type": "urltest", "tag": "auto"})", ProviderEntryList::outbounds, true},
      {R"({"type": "wireguard", "tag": "wg"})", ProviderEntryList::outbounds, true},
      {R"({"type": "tor", "tag": "t", "executable_path": "/bin/sh"})", ProviderEntryList::outbounds, false},
      {R"({"type": "ssh", "tag": "s"})", ProviderEntryList::outbounds, false},
      {R"({"type": "WireGuard", "tag": "wg"})", ProviderEntryList::outbounds, false},
      {R"({"tag": "untyped"})", ProviderEntryList::outbounds, false},
      {R"({"type": 3, "tag": "n"})", ProviderEntryList::outbounds, false},
      {R"({"type": "wireguard", "tag": "wg"})", ProviderEntryList::endpoints, true},
      {R"({"type": "tailscale", "tag": "ts", "auth_key": "k"})", ProviderEntryList::endpoints, false},
      {R"({"type": "vless", "tag": "a"})", ProviderEntryList::endpoints, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(is_allowed_provider_entry(parse_json(c.entry), c.list), c.kept);
  }
  // A non-object is the tag check's to refuse, with its own message.
  EXPECT_TRUE(is_allowed_provider_entry(Value("vless"), ProviderEntryList::outbounds));
}

TEST(HostActingKeys, AreRemovedAtAnyDepth) {
  Value v = parse_json(R"({"type": "vless", "tag": "a", "server": "example.com", "server_port": 443,
      "executable_path": "/bin/sh", "extra_args": ["-c", "id"], "torrc": {"a": "b"}, "auth_key": "tskey",
      "data_directory": "/tmp/x", "state_directory": "/var/lib",
      "tls": {"enabled": true, "certificate_path": "/etc/shadow", "key_path": "/k",
              "ech": {"enabled": true, "config_path": "/e"}},
      "transport": {"type": "ws", "path": "/ws", "headers": {"Host": "example.com"}},
      "list": [{"client_certificate_path": "/c", "keep": 1}]})");
  strip_host_acting_keys(v);
  EXPECT_EQ(v, parse_json(R"({"type": "vless", "tag": "a", "server": "example.com", "server_port": 443,
      "tls": {"enabled": true, "ech": {"enabled": true}},
      "transport": {"type": "ws", "path": "/ws", "headers": {"Host": "example.com"}},
      "list": [{"keep": 1}]})"));
}

}  // namespace
}  // namespace tovra::coreconfig
