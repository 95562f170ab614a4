// The Xray sidecar configuration: the generated road from imported servers,
// the provider road through its allow-list, the errors, and the real Xray's
// judgement of every document.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "desktop/coreconfig/messages.h"
#include "desktop/coreconfig/xray_assets.h"
#include "desktop/coreconfig/xray_config.h"
#include "desktop/state/store/connection_settings.h"
#include "tests/coreconfig/core_check.h"
#include "tests/coreconfig/golden.h"
#include "tests/coreconfig/route_test_support.h"
#include "tests/coreconfig/sidecar_test_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xray_geo_files.h"

namespace tovra::coreconfig {
namespace {

using json::Value;
using test::J;

const LoopbackSocksAuth& kAuth = test::kHopAuth;
constexpr std::uint16_t kPort = 20808;

state::TovraServer server_with(const std::string& protocol, const std::string& raw) {
  state::TovraServer s;
  s.id = "s1";
  s.name = "Test";
  s.protocol = protocol;
  s.address = "record.example.com";
  s.port = 8443;
  s.tag = "record-tag";
  s.raw = J(raw);
  return s;
}

state::TovraServer from_link(const std::string& link) { return test::server_from_link(link); }

Value built(const state::TovraServer& s, bool keep_rules = false) {
  auto r = build_xray_config(s, s.raw.parse(), kPort, kAuth, keep_rules);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : Value();
}

// What a run answers: the server's checks first (the builder takes them as
// given), then the builder's own refusals.
std::string build_error(const state::TovraServer& s, const LoopbackSocksAuth& auth = kAuth) {
  auto checked = state::check_server_for_run(s, state::parse_server(s), state::default_settings());
  if (!checked) return checked.error().message;
  auto r = build_xray_config(s, checked->parsed().raw, kPort, auth, false);
  return r ? std::string("(built)") : r.error().message;
}

const Value& proxy_stream(const Value& config) {
  static const Value none;
  const Value* outbounds = config.get("outbounds");
  if (outbounds == nullptr || !outbounds->is_array() || outbounds->as_array().empty()) return none;
  const Value* stream = outbounds->as_array()[0].get("streamSettings");
  return stream != nullptr ? *stream : none;
}

// A provider server for the document `root`, selecting `selected`.
state::TovraServer provider_server(Value root, const std::string& selected) {
  state::TovraServer s = server_with("vless", "{}");
  json::Object raw{{"_xray_root", std::move(root)}, {"_xray_selected_tag", selected}};
  s.raw = std::move(raw);
  return s;
}

// Outbounds of a small provider document: two servers, direct and block.
constexpr const char* kProviderOutbounds = R"([
  {"tag": "node-a", "protocol": "vless", "settings": {"vnext": [{"address": "a.example.com", "port": 443,
    "users": [{"id": "b831381d-6324-4d53-ad4f-8cda48b30811", "encryption": "none"}]}]},
   "streamSettings": {"network": "raw", "security": "tls", "tlsSettings": {"serverName": "a.example.com"}}},
  {"tag": "node-b", "protocol": "trojan", "settings": {"servers": [{"address": "b.example.com", "port": 443,
    "password": "pw"}]}, "streamSettings": {"network": "raw", "security": "tls"}},
  {"tag": "direct", "protocol": "freedom"},
  {"tag": "block", "protocol": "blackhole"}])";

Value provider_root(const std::string& extra_members = "") {
  return J(std::string(R"({"outbounds": )") + kProviderOutbounds + extra_members + "}");
}

// ---- generated road: golden files --------------------------------------------

struct GoldenCase {
  const char* golden;
  const char* link;
};

const GoldenCase kGoldenCases[] = {
    {"xray_vless_reality.json",
     "vless://b831381d-6324-4d53-ad4f-8cda48b30811@reality.example.com:443?type=tcp&security=reality"
     "&flow=xtls-rprx-vision&sni=www.microsoft.com&fp=firefox&pbk=jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0"
     "&sid=0123abcd&spx=%2Fprobe#Reality"},
    {"xray_vless_xhttp.json",
     "vless://b831381d-6324-4d53-ad4f-8cda48b30811@xhttp.example.com:443?type=xhttp&security=tls"
     "&sni=xhttp.example.com&alpn=h2&fp=chrome&host=cdn.example.com&path=%2Fxh&mode=packet-up"
     "&extra=%7B%22xPaddingBytes%22%3A%22100-1000%22%7D#XHTTP"},
    {"xray_vmess_ws.json",
     // {"v":"2","ps":"WS","add":"vm.example.com","port":"443","id":"b831381d-6324-4d53-ad4f-8cda48b30811",
     //  "aid":"0","scy":"auto","net":"ws","type":"none","host":"cdn.example.com","path":"/ws","tls":"tls",
     //  "sni":"vm.example.com"}
     "vmess://eyJ2IjoiMiIsInBzIjoiV1MiLCJhZGQiOiJ2bS5leGFtcGxlLmNvbSIsInBvcnQiOiI0NDMiLCJpZCI6ImI4MzEzODFk"
     "LTYzMjQtNGQ1My1hZDRmLThjZGE0OGIzMDgxMSIsImFpZCI6IjAiLCJzY3kiOiJhdXRvIiwibmV0Ijoid3MiLCJ0eXBlIjoibm9u"
     "ZSIsImhvc3QiOiJjZG4uZXhhbXBsZS5jb20iLCJwYXRoIjoiL3dzIiwidGxzIjoidGxzIiwic25pIjoidm0uZXhhbXBsZS5jb20i"
     "fQ=="},
    {"xray_trojan_grpc.json",
     "trojan://secret-password@tr.example.com:443?type=grpc&serviceName=grpc-svc&security=tls"
     "&sni=tr.example.com#gRPC"},
};

TEST(XrayGenerated, ImportedServersGiveTheGoldenDocuments) {
  for (const GoldenCase& c : kGoldenCases) {
    SCOPED_TRACE(c.golden);
    EXPECT_TRUE(test::matches_golden(built(from_link(c.link)), c.golden));
  }
}

// ---- generated road: what each transport and security becomes -----------------

struct StreamCase {
  const char* what;
  const char* raw;             // the server's outbound
  const char* expected;        // the whole streamSettings
};

const StreamCase kStreamCases[] = {
    {"a capitalised WebSocket type is ws with the root path",
     R"({"type": "vless", "uuid": "u", "transport": {"type": "WebSocket"}})",
     R"({"network": "ws", "security": "none", "wsSettings": {"path": "/"}})"},
    {"a tcp header becomes raw settings",
     R"({"type": "vless", "uuid": "u", "transport": {"type": "tcp", "header": {"type": "http"}}})",
     R"({"network": "raw", "security": "none", "rawSettings": {"header": {"type": "http"}}})"},
    {"tcp without a header stays tcp",
     R"({"type": "vless", "uuid": "u", "transport": {"type": "tcp"}})",
     R"({"network": "tcp", "security": "none"})"},
    {"splithttp is xhttp with the root path",
     R"({"type": "vless", "uuid": "u", "transport": {"type": "splithttp"}})",
     R"({"network": "xhttp", "security": "none", "xhttpSettings": {"path": "/"}})"},
    {"a Host header becomes the host; the other headers stay",
     R"({"type": "vless", "uuid": "u", "transport": {"type": "ws", "path": "/p",
         "headers": {"HOST": "h.example.com", "X-Id": "7"}}})",
     R"({"network": "ws", "security": "none",
         "wsSettings": {"path": "/p", "host": "h.example.com", "headers": {"X-Id": "7"}}})"},
    {"a lone Host header leaves no header map",
     R"({"type": "vless", "uuid": "u", "transport": {"type": "httpupgrade", "headers": {"host": "h.example.com"}}})",
     R"({"network": "httpupgrade", "security": "none", "httpupgradeSettings": {"path": "/", "host": "h.example.com"}})"},
    {"a transport host wins over the Host header, which is dropped all the same",
     R"({"type": "vless", "uuid": "u", "transport": {"type": "ws", "host": " t.example.com ",
         "headers": {"Host": "h.example.com"}, "heartbeat_period": 30}})",
     R"({"network": "ws", "security": "none",
         "wsSettings": {"path": "/", "host": "t.example.com", "heartbeatPeriod": 30}})"},
    {"gRPC keys are copied under Xray's names",
     R"({"type": "trojan", "password": "p", "transport": {"type": "GRPC", "service_name": "svc",
         "multi_mode": true, "idle_timeout": 60, "user_agent": "ua"}})",
     R"({"network": "grpc", "security": "none",
         "grpcSettings": {"serviceName": "svc", "multiMode": true, "idle_timeout": 60, "user_agent": "ua"}})"},
    {"xhttp headers move into the extra",
     R"({"type": "vless", "uuid": "u", "transport": {"type": "xhttp", "path": "/x", "mode": "auto",
         "headers": {"X-A": "1"}, "extra": "{\"noGRPCHeader\": true}"}})",
     R"({"network": "xhttp", "security": "none", "xhttpSettings": {"path": "/x", "mode": "auto",
         "extra": {"noGRPCHeader": true, "headers": {"X-A": "1"}}}})"},
    {"xhttp headers without an extra stay headers",
     R"({"type": "vless", "uuid": "u", "transport": {"type": "xhttp", "headers": {"X-A": "1"}, "extra": 5}})",
     R"({"network": "xhttp", "security": "none", "xhttpSettings": {"path": "/", "headers": {"X-A": "1"}}})"},
    {"REALITY without a uTLS fingerprint uses chrome",
     R"({"type": "vless", "uuid": "u", "tls": {"enabled": false, "server_name": "r.example.com",
         "reality": {"enabled": true, "public_key": "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0", "short_id": "ab",
                     "spiderX": "/s?q=1"}}})",
     R"({"network": "tcp", "security": "reality", "realitySettings": {"serverName": "r.example.com",
         "fingerprint": "chrome", "publicKey": "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0", "shortId": "ab",
         "spiderX": "/s?q=1"}})"},
    {"TLS without a uTLS fingerprint has none; verification keys are carried",
     R"({"type": "vless", "uuid": "u", "tls": {"enabled": true, "server_name": "t.example.com", "alpn": ["h2"],
         "pinned_peer_cert_sha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "verify_peer_cert_by_name": "t.example.com"}})",
     R"({"network": "tcp", "security": "tls", "tlsSettings": {"serverName": "t.example.com", "alpn": ["h2"],
         "pinnedPeerCertSha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "verifyPeerCertByName": "t.example.com"}})"},
    {"an insecure server is still verified: the pinned Xray refuses allowInsecure",
     R"({"type": "vless", "uuid": "u", "tls": {"enabled": true, "insecure": true, "utls": {"fingerprint": " edge "}}})",
     R"({"network": "tcp", "security": "tls", "tlsSettings": {"serverName": "", "fingerprint": "edge"}})"},
};

TEST(XrayGenerated, TransportAndSecurityBecomeStreamSettings) {
  for (const StreamCase& c : kStreamCases) {
    SCOPED_TRACE(c.what);
    const Value config = built(server_with("vless", c.raw));
    EXPECT_EQ(proxy_stream(config), J(c.expected)) << json::to_indented(proxy_stream(config));
  }
}

struct SettingsCase {
  const char* what;
  const char* protocol;
  const char* raw;
  const char* settings;
  bool accepted_by_xray = true;
};

const SettingsCase kSettingsCases[] = {
    {"VLESS keeps the uuid as written and defaults encryption", "vless",
     R"({"type": " VLESS ", "server": " v.example.com ", "server_port": 443, "uuid": " id ", "flow": ""})",
     R"({"vnext": [{"address": "v.example.com", "port": 443, "users": [{"id": " id ", "encryption": "none"}]}]})"},
    {"VMess defaults alterId and security", "vmess", R"({"uuid": "id", "alter_id": -1})",
     R"({"vnext": [{"address": "record.example.com", "port": 8443,
         "users": [{"id": "id", "alterId": 0, "security": "auto"}]}]})"},
    {"a Trojan server without a password gets an empty one", "trojan", R"({"server_port": "443"})",
     R"({"servers": [{"address": "record.example.com", "port": 8443, "password": ""}]})", false},
};

TEST(XrayGenerated, OutboundSettingsComeFromTheRawOutbound) {
  for (const SettingsCase& c : kSettingsCases) {
    SCOPED_TRACE(c.what);
    const Value config = built(server_with(c.protocol, c.raw));
    const Value& proxy = config.get("outbounds")->as_array()[0];
    EXPECT_EQ(*proxy.get("settings"), J(c.settings)) << json::to_indented(proxy);
  }
}

TEST(XrayGenerated, FramesTheProxyWithTheAuthenticatedInboundDirectAndBlock) {
  const Value config = built(server_with("trojan", R"({"password": "p"})"));
  EXPECT_EQ(*config.get("inbounds"), J(R"([{"tag": "socks-in", "listen": "127.0.0.1", "port": 20808,
    "protocol": "socks", "settings": {"auth": "password", "udp": true,
      "accounts": [{"user": "0123456789abcdef0123456789abcdef", "pass": "fedcba9876543210fedcba9876543210"}]},
    "sniffing": {"enabled": true, "destOverride": ["http", "tls", "quic"]}}])"));
  const auto& outbounds = config.get("outbounds")->as_array();
  ASSERT_EQ(outbounds.size(), 3u);
  EXPECT_EQ(*outbounds[0].get_string("tag"), "proxy");
  EXPECT_EQ(outbounds[1], J(R"({"tag": "direct", "protocol": "freedom"})"));
  EXPECT_EQ(outbounds[2], J(R"({"tag": "block", "protocol": "blackhole"})"));
  EXPECT_EQ(*config.get("routing"), J(R"({"domainStrategy": "IPIfNonMatch",
    "rules": [{"type": "field", "protocol": ["bittorrent"], "outboundTag": "block"}]})"));
  for (const char* absent : {"dns", "stats", "policy", "observatory"}) EXPECT_EQ(config.get(absent), nullptr) << absent;
}

// ---- errors ------------------------------------------------------------------

TEST(XrayConfig, RefusesWhatItCannotBuild) {
  const struct {
    const char* what;
    state::TovraServer server;
    std::string_view message;
  } cases[] = {
      {"an unsupported transport marker",
       server_with("vless", R"({"uuid": "u", "_unsupported_transport": "quic"})"),
       "Unsupported transport in this profile: quic"},
      {"a provider document without outbounds", provider_server(J(R"({"outbounds": []})"), "x"),
       msg::kXrayProfileNoOutbounds},
      {"a provider document that is not an object", provider_server(J("[]"), "x"), msg::kXrayProfileNoOutbounds},
      {"a selected tag that names no outbound", provider_server(provider_root(), "node-c"),
       msg::kXraySelectedOutboundMissing},
      {"an empty address", server_with("vless", R"({"uuid": "u", "server": "  "})"), msg::kXrayServerAddressInvalid},
      {"port 0", server_with("vless", R"({"uuid": "u", "server_port": 0})"), msg::kXrayServerAddressInvalid},
      {"a port above 65535", server_with("vless", R"({"uuid": "u", "server_port": 65536})"),
       msg::kXrayServerAddressInvalid},
      {"a blank VLESS uuid", server_with("vless", R"({"uuid": " "})"), msg::kVlessUuidMissing},
      {"a VMess uuid that is not a string", server_with("vmess", R"({"uuid": 5})"), msg::kVmessUuidMissing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(build_error(c.server), c.message);
  }
  EXPECT_EQ(build_error(server_with("Shadowsocks", R"({"password": "p"})")),
            "Xray protocol is not supported: shadowsocks");
}

TEST(XrayConfig, RefusesAHopWithoutCredentials) {
  const state::TovraServer s = server_with("trojan", R"({"password": "p"})");
  for (const LoopbackSocksAuth& auth : {LoopbackSocksAuth{"", "p"}, LoopbackSocksAuth{"u", ""},
                                        LoopbackSocksAuth{"u", "has blank"}, LoopbackSocksAuth{std::string(256, 'u'), "p"}}) {
    EXPECT_EQ(build_error(s, auth), msg::kLoopbackSocksAuthInvalid) << auth.username << " / " << auth.password;
  }
}

// ---- provider road -------------------------------------------------------------

Value socks_rule_to(const char* key, const char* tag) {
  json::Object rule{{"type", "field"}, {"inboundTag", json::Array{"socks-in"}}, {key, tag}};
  return rule;
}

TEST(XrayProvider, SelectedTagComesFromTheMarkerThenTheRawTagThenTheRecord) {
  const struct {
    const char* what;
    const char* extra_raw;  // members added to raw besides "_xray_root"
    const char* record_tag;
    const char* expected;
  } cases[] = {
      {"the marker wins", R"("_xray_selected_tag": "node-b", "tag": "node-a")", "direct", "node-b"},
      {"then the raw tag", R"("tag": "node-b")", "direct", "node-b"},
      {"then the record's tag", "", "node-b", "node-b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    state::TovraServer s = server_with("vless", "{}");
    s.tag = c.record_tag;
    s.raw = J(std::string(R"({"_xray_root": {"outbounds": )") + kProviderOutbounds + "}" +
              (*c.extra_raw ? std::string(", ") + c.extra_raw : "") + "}");
    const Value config = built(s);
    EXPECT_EQ(config.get("routing")->get("rules")->as_array().back(), socks_rule_to("outboundTag", c.expected));
  }
}

TEST(XrayProvider, RoutingKeepsTheProviderRulesOnlyWhenAsked) {
  const Value rules_root = provider_root(R"(, "routing": {"domainStrategy": "AsIs", "rules": [
      {"type": "field", "domain": ["domain:a.test"], "outboundTag": "direct"},
      {"type": "field", "ip": ["10.0.0.0/8"], "outboundTag": "block"}]})");
  const struct {
    const char* what;
    Value root;
    bool keep;
    const char* routing;
  } cases[] = {
      {"rules dropped", rules_root, false,
       R"({"domainStrategy": "AsIs", "rules": [{"type": "field", "inboundTag": ["socks-in"], "outboundTag": "node-a"}]})"},
      {"rules kept ahead of the SOCKS rule", rules_root, true,
       R"({"domainStrategy": "AsIs", "rules": [
           {"type": "field", "domain": ["domain:a.test"], "outboundTag": "direct"},
           {"type": "field", "ip": ["10.0.0.0/8"], "outboundTag": "block"},
           {"type": "field", "inboundTag": ["socks-in"], "outboundTag": "node-a"}]})"},
      {"no routing gives the default", provider_root(), true,
       R"({"domainStrategy": "IPIfNonMatch", "rules": [{"type": "field", "inboundTag": ["socks-in"], "outboundTag": "node-a"}]})"},
      {"null routing is an empty one", provider_root(R"(, "routing": null)"), true,
       R"({"rules": [{"type": "field", "inboundTag": ["socks-in"], "outboundTag": "node-a"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Value config = built(provider_server(c.root, "node-a"), c.keep);
    EXPECT_EQ(*config.get("routing"), J(c.routing)) << json::to_indented(*config.get("routing"));
  }
}

// sing-box's hop comes in by VLESS beside the probes' SOCKS listener, and a
// provider's route for the SOCKS listener takes the hop's traffic too.
TEST(XrayConfig, TheVlessHopListensBesideTheSocksOneAndIsRoutedAlike) {
  const Value hop = J(R"({"tag": "hop-in", "listen": "127.0.0.1", "port": 20809, "protocol": "vless",
      "settings": {"clients": [{"id": "01234567-89ab-4cde-8f01-23456789abcd"}], "decryption": "none"},
      "sniffing": {"enabled": true, "destOverride": ["http", "tls", "quic"]}})");
  const state::TovraServer generated = from_link(kGoldenCases[0].link);
  const state::TovraServer provider = provider_server(provider_root(), "node-a");
  for (const state::TovraServer* s : {&generated, &provider}) {
    auto config = build_xray_config(*s, s->raw.parse(), kPort, kAuth, false, 20809);
    ASSERT_TRUE(config.has_value()) << config.error().message;
    const json::Array& inbounds = config->get("inbounds")->as_array();
    ASSERT_EQ(inbounds.size(), 2u);
    EXPECT_EQ(*inbounds[0].get_string("tag"), "socks-in");
    EXPECT_EQ(inbounds[1], hop);
  }
  auto routed = build_xray_config(provider, provider.raw.parse(), kPort, kAuth, false, 20809);
  ASSERT_TRUE(routed.has_value());
  EXPECT_EQ(*routed->get("routing"),
            J(R"({"domainStrategy": "IPIfNonMatch",
                  "rules": [{"type": "field", "inboundTag": ["socks-in", "hop-in"], "outboundTag": "node-a"}]})"));
  EXPECT_EQ(build_xray_config(generated, generated.raw.parse(), kPort, LoopbackSocksAuth{kAuth.username, kAuth.password},
                              false, 20809)
                .error()
                .message,
            msg::kLoopbackVlessIdInvalid);
  if (*test::kXrayPath != '\0') {
    EXPECT_TRUE(test::xray_accepts(*routed));
  }
}

TEST(XrayProvider, ABalancerWithAKnownFallbackTakesTheSocksTrafficAndGetsAnObservatory) {
  const char* balancer = R"(, "routing": {"balancers": [
      {"tag": "broken", "selector": ["node-"], "fallbackTag": "nowhere"},
      {"tag": " auto ", "selector": ["zzz", " node- "], "fallbackTag": "direct"},
      {"tag": "other", "selector": "node-b", "fallback_tag": "block"}]})";
  const Value config = built(provider_server(provider_root(balancer), "node-a"));
  // The balancer's tag as written: Xray looks it up exactly.
  EXPECT_EQ(config.get("routing")->get("rules")->as_array().back(), socks_rule_to("balancerTag", " auto "));
  EXPECT_EQ(*config.get("observatory"), J(R"({"subjectSelector": ["node-", "node-b", "zzz"],
    "probeURL": "https://www.gstatic.com/generate_204", "probeInterval": "10s", "enableConcurrency": true})"));

  // The provider's own observatory stays as it is.
  const Value own = built(provider_server(
      provider_root(std::string(balancer) + R"(, "observatory": {"subjectSelector": ["node-a"]})"), "node-a"));
  EXPECT_EQ(*own.get("observatory"), J(R"({"subjectSelector": ["node-a"]})"));

  // A balancer whose fallback names no outbound is ignored.
  const Value ignored = built(provider_server(
      provider_root(R"(, "routing": {"balancers": [{"tag": "auto", "selector": ["node-"], "fallbackTag": "gone"}]})"),
      "node-a"));
  EXPECT_EQ(ignored.get("routing")->get("rules")->as_array().back(), socks_rule_to("outboundTag", "node-a"));
  EXPECT_EQ(ignored.get("observatory"), nullptr);
}

// A certificate given inline, as lines; the pinned Xray needs one where a
// certificate entry stays after its file keys are removed.
json::Array inline_certificate() {
  json::Array lines;
  std::string pem = test::read_all(test::coreconfig_fixture_path("hysteria/server.pem"));
  for (std::size_t at = 0; at < pem.size();) {
    const std::size_t end = pem.find('\n', at);
    if (end > at) lines.emplace_back(pem.substr(at, end - at));
    at = end == std::string::npos ? pem.size() : end + 1;
  }
  return lines;
}

// A document with everything the allow-list keeps out.
Value allow_list_root() {
  Value root = J(R"({
    "log": {"access": "/tmp/leak.log"}, "api": {"tag": "api"}, "inbounds": [{"port": 1, "protocol": "socks"}],
    "reverse": {"bridges": [{"tag": "bridge", "domain": "r.test"}]},
    "dns": {"servers": ["9.9.9.9"]}, "stats": {}, "policy": {"levels": {}}, "fakedns": [],
    "burstObservatory": {"subjectSelector": ["node-"], "pingConfig": {"destination": "https://example.com/204"}},
    "outbounds": [
      {"tag": "node-a", "protocol": "vless", "settings": {"vnext": [{"address": "a.example.com", "port": 443,
         "users": [{"id": "u", "encryption": "none", "Reverse": {"tag": "back"}}]}], "reverse": {"tag": "back"}},
       "streamSettings": {"security": "tls", "tlsSettings": {"serverName": "a.example.com", "allowInsecure": true,
         "MasterKeyLog": "/tmp/keys.log", "certificates": [{"certificateFile": "/etc/ssl/x.pem", "keyFile": "/k",
           "usage": "verify"}]},
         "realitySettings": {"masterKeyLog": "/tmp/r.log"}}},
      {"tag": "loop", "protocol": "loopback", "settings": {"inboundTag": "socks-in"}},
      "not an outbound",
      {"tag": "quiet", "protocol": "Blackhole"},
      {"tag": "dns-out", "protocol": "dns", "settings": {"reverſe": {"tag": "x"}}}]})");
  root.as_object().find("outbounds")->as_array()[0].as_object().find("streamSettings")->as_object()
      .find("tlsSettings")->as_object().find("certificates")->as_array()[0].as_object()
      .set("certificate", inline_certificate());
  return root;
}

TEST(XrayProvider, OnlyTrafficCarryingPartsOfTheDocumentReachTheCore) {
  const Value config = built(provider_server(allow_list_root(), "node-a"), true);

  std::vector<std::string> keys;
  for (const json::Member& m : config.as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"burstObservatory", "dns", "fakedns", "inbounds", "log", "outbounds",
                                            "policy", "routing", "stats"}));
  EXPECT_EQ(*config.get("log"), J(R"({"loglevel": "warning"})"));
  EXPECT_EQ(*config.get("outbounds"), J(std::string(R"([
      {"tag": "node-a", "protocol": "vless", "settings": {"vnext": [{"address": "a.example.com", "port": 443,
         "users": [{"id": "u", "encryption": "none"}]}]},
       "streamSettings": {"security": "tls", "tlsSettings": {"serverName": "a.example.com",
         "certificates": [{"usage": "verify", "certificate": )" + json::to_compact(inline_certificate()) + R"(}]},
         "realitySettings": {}}},
      {"tag": "quiet", "protocol": "Blackhole"},
      {"tag": "dns-out", "protocol": "dns", "settings": {}}])")))
      << json::to_indented(*config.get("outbounds"));
}

TEST(XrayProvider, RefusesASelectedOutboundThatNeedsAProtocolOutsideTheAllowList) {
  const Value root = J(R"({"outbounds": [
      {"tag": "loop", "protocol": "loopback", "settings": {"inboundTag": "x"}},
      {"tag": "weird", "protocol": "bad name!"},
      {"tag": "chained", "protocol": "vless", "settings": {}, "streamSettings": {"sockopt": {"dialerProxy": "hop"}}},
      {"tag": "hop", "protocol": "socks", "proxySettings": {"tag": "loop"}},
      {"tag": "fine", "protocol": "socks", "proxySettings": {"tag": "fine"}}]})");
  const std::string refusal =
      "Selected Xray outbound uses a protocol that this program does not run from a provider profile: ";
  EXPECT_EQ(build_error(provider_server(root, "loop")), refusal + "loopback");
  EXPECT_EQ(build_error(provider_server(root, "weird")), refusal + "(unnamed)");
  EXPECT_EQ(build_error(provider_server(root, "chained")), refusal + "loopback");
  EXPECT_EQ(build_error(provider_server(root, "fine")), "(built)");  // a loop in the chain ends
}

Value global_transport_root() {
  return J(R"({"transport": {"wsSettings": {"path": "/global"}, "grpcSettings": {"serviceName": "g"}},
    "outbounds": [
      {"tag": "own", "protocol": "vmess", "settings": {"vnext": [{"address": "v.example.com", "port": 443,
         "users": [{"id": "b831381d-6324-4d53-ad4f-8cda48b30811"}]}]},
       "streamSettings": {"network": "ws", "wsSettings": {"path": "/own"}}},
      {"tag": "bare", "protocol": "trojan",
       "settings": {"servers": [{"address": "t.example.com", "port": 443, "password": "pw"}]}},
      {"tag": "direct", "protocol": "freedom"}]})");
}

TEST(XrayProvider, TheRetiredGlobalTransportBecomesEachServerOutboundsDefault) {
  const Value config = built(provider_server(global_transport_root(), "own"));
  EXPECT_EQ(config.get("transport"), nullptr);
  const auto& outbounds = config.get("outbounds")->as_array();
  ASSERT_EQ(outbounds.size(), 3u);
  EXPECT_EQ(*outbounds[0].get("streamSettings"), J(R"({"network": "ws", "wsSettings": {"path": "/own"},
                                                      "grpcSettings": {"serviceName": "g"}})"));
  EXPECT_EQ(*outbounds[1].get("streamSettings"), J(R"({"wsSettings": {"path": "/global"},
                                                      "grpcSettings": {"serviceName": "g"}})"));
  EXPECT_EQ(outbounds[2], J(R"({"tag": "direct", "protocol": "freedom"})"));
}

TEST(XrayProvider, AProviderDocumentGivesTheGoldenDocument) {
  const Value config = built(provider_server(test::read_json_fixture("xray_provider_root.json"), "node-de-1"), true);
  EXPECT_TRUE(test::matches_golden(config, "xray_provider.json"));
}

// ---- the real Xray -------------------------------------------------------------

TEST(XrayCore, AcceptsEveryDocumentTheBuilderWrites) {
  TOVRA_SKIP_WITHOUT_XRAY();
  std::vector<std::pair<std::string, Value>> documents;
  for (const GoldenCase& c : kGoldenCases) documents.emplace_back(c.golden, built(from_link(c.link)));
  for (const StreamCase& c : kStreamCases) documents.emplace_back(c.what, built(server_with("vless", c.raw)));
  for (const SettingsCase& c : kSettingsCases) {
    if (c.accepted_by_xray) documents.emplace_back(c.what, built(server_with(c.protocol, c.raw)));
  }
  documents.emplace_back("allow-list", built(provider_server(allow_list_root(), "node-a"), true));
  documents.emplace_back("global transport", built(provider_server(global_transport_root(), "own")));
  documents.emplace_back("provider rules kept",
                         built(provider_server(provider_root(R"(, "routing": {"domainStrategy": "AsIs", "rules": [
                           {"type": "field", "domain": ["domain:a.test"], "outboundTag": "direct"}]})"), "node-a"),
                               true));
  documents.emplace_back("provider golden", built(provider_server(test::read_json_fixture("xray_provider_root.json"),
                                                                  "node-de-1"), true));
  documents.emplace_back("provider with balancer",
                         built(provider_server(provider_root(R"(, "routing": {"balancers": [
                           {"tag": "auto", "selector": ["node-"], "fallbackTag": "direct"}]})"), "node-a")));
  documents.emplace_back("balancer tag with blanks",
                         built(provider_server(provider_root(R"(, "routing": {"balancers": [
                           {"tag": " auto ", "selector": ["node-"], "fallbackTag": "direct"}]})"), "node-a")));
  // A lone "geoip:private" needs no list file.
  documents.emplace_back("provider rules with geoip:private",
                         built(provider_server(provider_root(R"(, "routing": {"rules": [
                           {"type": "field", "ip": ["geoip:private", "203.0.113.7"], "outboundTag": "direct"},
                           {"type": "field", "source": "geoip:PRIVATE", "outboundTag": "direct"}]})"), "node-a"),
                               true));
  for (const auto& [what, document] : documents) {
    SCOPED_TRACE(what);
    EXPECT_TRUE(test::xray_accepts(document));
  }
}

// Provider rules that name the community lists: the files they read, and
// the real Xray's check once those files are in its asset folder.
TEST(XrayProvider, GeoRulesNameTheirFilesAndPassTheCheckOnceTheFilesAreThere) {
  const Value config = built(provider_server(provider_root(R"(, "routing": {"rules": [
      {"type": "field", "Domain": ["geosite:category-ads-all"], "outboundTag": "block"},
      {"type": "field", "ip": ["geoip:private"], "outboundTag": "direct"},
      {"type": "field", "ip": "geoip:!cn,10.0.0.0/8", "outboundTag": "node-b"},
      {"type": "field", "domains": ["GEOSITE:not-a-list", "keyword:geoip:x"], "outboundTag": "direct"}]})"),
                                             "node-a"),
                             true);
  EXPECT_EQ(xray_asset_files(config), (std::vector<std::string>{"geoip.dat", "geosite.dat"}));
  const Value& rules = *config.get("routing")->get("rules");
  // The private ranges are written out; the negated list stays a list.
  const Value& private_ips = *rules.as_array()[1].get("ip");
  ASSERT_TRUE(private_ips.is_array());
  EXPECT_EQ(private_ips.as_array().front(), Value("0.0.0.0/8"));
  EXPECT_EQ(private_ips.as_array().back(), Value("ff00::/8"));
  EXPECT_EQ(*rules.as_array()[2].get("ip"), Value("geoip:!cn,10.0.0.0/8"));

  TOVRA_SKIP_WITHOUT_XRAY();
  test::TempDir assets;
  const auto missing = test::xray_accepts_with_assets(config, assets.path().string());
  EXPECT_FALSE(missing);
  EXPECT_NE(std::string(missing.message()).find("geosite.dat"), std::string::npos) << missing.message();
  test::write_all(assets / "geosite.dat", test::geosite_dat({{"category-ads-all", {"ads.example"}}}));
  test::write_all(assets / "geoip.dat", test::geoip_dat({{"cn", {"198.51.100.0/24", "2001:db8::/32"}}}));
  EXPECT_TRUE(test::xray_accepts_with_assets(config, assets.path().string()));
}

TEST(XrayAssets, FilesOfExtEntriesAndNoneWithoutRules) {
  EXPECT_EQ(xray_asset_files(J(R"({"routing": {"rules": [
      {"type": "field", "domain": ["ext:custom.dat:ads", "ext-domain:other.dat:x"], "outboundTag": "block"},
      {"type": "field", "sourceIP": ["ext-ip:ips.dat:home"], "outboundTag": "direct"}]}})")),
            (std::vector<std::string>{"custom.dat", "ips.dat", "other.dat"}));
  EXPECT_TRUE(xray_asset_files(J(R"({"outbounds": []})")).empty());
  EXPECT_TRUE(xray_asset_files(J(R"({"routing": {"rules": [{"type": "field", "ip": ["10.0.0.0/8"],
      "outboundTag": "direct"}]}})")).empty());
}

// The builder writes the empty password as the import left it; Xray's own
// check is where the user learns of it.
TEST(XrayCore, ReportsATrojanServerWithoutAPassword) {
  TOVRA_SKIP_WITHOUT_XRAY();
  const testing::AssertionResult r = test::xray_accepts(built(server_with("trojan", "{}")));
  EXPECT_FALSE(r);
  EXPECT_NE(std::string(r.message()).find("Trojan password is not specified"), std::string::npos) << r.message();
}

// What the allow-list removes is what the pinned Xray would refuse or act on:
// the provider's document as it stands, around the same inbound, fails.
TEST(XrayCore, RefusesTheProviderDocumentWithoutTheAllowList) {
  TOVRA_SKIP_WITHOUT_XRAY();
  for (const char* extra : {R"(, "transport": {"wsSettings": {"path": "/g"}})", ""}) {
    Value root = provider_root(extra);
    if (*extra == '\0') {
      // allowInsecure on a provider outbound.
      root.as_object().find("outbounds")->as_array()[0].as_object().find("streamSettings")->as_object()
          .find("tlsSettings")->as_object().set("allowInsecure", true);
    }
    SCOPED_TRACE(json::to_compact(root));
    json::Object unfiltered = root.as_object();
    unfiltered.set("inbounds", json::Array{build_xray_socks_inbound(kPort, kAuth)});
    EXPECT_FALSE(test::xray_accepts(Value(unfiltered)));
    EXPECT_TRUE(test::xray_accepts(built(provider_server(root, "node-a"))));
  }
}

TEST(XrayCore, TheSocksListenerServesOnlyTheHopsCredentials) {
  TOVRA_SKIP_WITHOUT_XRAY();
  const state::TovraServer s = from_link(kGoldenCases[0].link);
  auto make = [&s](std::uint16_t port) { return *build_xray_config(s, s.raw.parse(), port, kAuth, false); };
  test::SocksListenerReplies replies;
  ASSERT_TRUE(test::probe_socks_listener(test::kXrayPath, {"run", "-c"}, "xray.json", make, kAuth.username,
                                         kAuth.password, replies));
  EXPECT_NE(replies.no_auth, "0500") << "a client without credentials was let in";
  EXPECT_EQ(replies.method, "0502");
  EXPECT_EQ(replies.credentials, "0100");

  ASSERT_TRUE(test::probe_socks_listener(test::kXrayPath, {"run", "-c"}, "xray.json", make, kAuth.username,
                                         "wrong-password", replies));
  EXPECT_NE(replies.credentials, "0100") << "a wrong password was accepted";
}

}  // namespace
}  // namespace tovra::coreconfig
