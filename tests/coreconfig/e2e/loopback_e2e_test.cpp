// The generated client configurations carry traffic, not only parse: for each
// protocol family a real server on loopback, the server the importer makes of
// a link (or provider document) for it, our configuration in local proxy
// mode on the real cores, and requests through it that must reach a local
// HTTP target through the test server.
//
// The Hysteria 2 family below is one the program carries with sing-box alone
// (a Clash profile); a hysteria2:// link, which goes to the official core as
// a sidecar, is connected through the program in
// tests/runtime/with_cores/connect_e2e_test.cpp.

#include <gtest/gtest.h>

#include <string>

#include "common/text/text.h"
#include "common/url/url.h"
#include "tests/coreconfig/core_check.h"
#include "tests/coreconfig/e2e/loopback_run.h"
#include "tests/coreconfig/e2e/test_servers.h"

namespace tovra::test::e2e {
namespace {

using json::Array;
using json::Object;
using json::Value;

constexpr const char* kPassword = "e2e-secret-password";

std::string port_text(std::uint16_t port) { return std::to_string(port); }
std::string server_at(std::uint16_t port) { return std::string(kServerAddress) + ":" + port_text(port); }

// ---- test servers ------------------------------------------------------------

Value vless_user(const KeyMaterial& k, bool vision) {
  Object user{{"uuid", k.uuid}};
  if (vision) user.set("flow", "xtls-rprx-vision");
  return Value(std::move(user));
}

// The REALITY "tls" of a sing-box server whose handshake target is a TLS
// listener of the same server on the second port (reality_target).
Value reality_tls(const KeyMaterial& k, const ServerPorts& p) {
  Object handshake{{"server", kServerAddress}, {"server_port", static_cast<unsigned>(p.second)}};
  Object reality{{"enabled", true},
                 {"handshake", std::move(handshake)},
                 {"private_key", k.reality_private_key},
                 {"short_id", Array{k.reality_short_id}}};
  return Object{{"enabled", true}, {"server_name", kTlsServerName}, {"reality", std::move(reality)}};
}
Value reality_target(const KeyMaterial& k, const ServerPorts& p) {
  return sing_box_inbound("http", p.second, {{"tls", sing_box_server_tls(k, false)}});
}

// VLESS with REALITY on the main port, with the Vision flow or none.
ServerSetup reality_vless_server(const KeyMaterial& k, const ServerPorts& p, bool vision) {
  Array inbounds{
      sing_box_inbound("vless", p.main, {{"users", Array{vless_user(k, vision)}}, {"tls", reality_tls(k, p)}}),
      reality_target(k, p)};
  return {ServerSetup::Core::SingBox, sing_box_server(std::move(inbounds)), {p.main, p.second}};
}
ServerSetup reality_server(const KeyMaterial& k, const ServerPorts& p) { return reality_vless_server(k, p, true); }

ServerSetup vless_tls_server(const KeyMaterial& k, const ServerPorts& p) {
  Value in = sing_box_inbound("vless", p.main,
                              {{"users", Array{vless_user(k, false)}}, {"tls", sing_box_server_tls(k, false)}});
  return {ServerSetup::Core::SingBox, sing_box_server(Array{std::move(in)}), {p.main}};
}

ServerSetup vmess_ws_server(const KeyMaterial& k, const ServerPorts& p) {
  Object user{{"uuid", k.uuid}, {"alterId", 0}};
  Object ws{{"type", "ws"}, {"path", "/vmess"}};
  Value in = sing_box_inbound("vmess", p.main, {{"users", Array{std::move(user)}}, {"transport", std::move(ws)}});
  return {ServerSetup::Core::SingBox, sing_box_server(Array{std::move(in)}), {p.main}};
}

Value trojan_inbound(const KeyMaterial& k, std::uint16_t port) {
  return sing_box_inbound("trojan", port,
                          {{"users", Array{Object{{"password", kPassword}}}}, {"tls", sing_box_server_tls(k, false)}});
}

ServerSetup trojan_server(const KeyMaterial& k, const ServerPorts& p) {
  return {ServerSetup::Core::SingBox, sing_box_server(Array{trojan_inbound(k, p.main)}), {p.main}};
}

ServerSetup shadowsocks_server(const KeyMaterial& k, const ServerPorts& p) {
  return {ServerSetup::Core::SingBox, sing_box_server(Array{shadowsocks_inbound(k, p.main)}), {p.main}};
}

// A QUIC inbound, then a TCP inbound whose listening says the QUIC one is up.
ServerSetup quic_server(Value quic_inbound, const ServerPorts& p) {
  Array inbounds{std::move(quic_inbound), sing_box_inbound("mixed", p.second, {})};
  return {ServerSetup::Core::SingBox, sing_box_server(std::move(inbounds)), {p.second}};
}

ServerSetup hysteria2_server(const KeyMaterial& k, const ServerPorts& p) {
  return quic_server(sing_box_inbound("hysteria2", p.main,
                                      {{"users", Array{Object{{"password", kPassword}}}},
                                       {"tls", sing_box_server_tls(k, true)}}),
                     p);
}

ServerSetup tuic_server(const KeyMaterial& k, const ServerPorts& p) {
  Object user{{"uuid", k.uuid}, {"password", kPassword}};
  return quic_server(sing_box_inbound("tuic", p.main,
                                      {{"users", Array{std::move(user)}},
                                       {"congestion_control", "bbr"},
                                       {"tls", sing_box_server_tls(k, true)}}),
                     p);
}

// The name the provider's URL test probes. The builder keeps a group's probe
// address only when it may be public, so the document names the local target
// by a name that the provider's server alone resolves to it.
constexpr const char* kProbeName = "probe.example";

// The provider's nodes: Trojan on the main port, Shadowsocks on the second.
// Shadowsocks serves only connections that come out of the Trojan node, so
// a client that skips the chain is refused. The server resolves names from
// its own table only: no lookup leaves the machine.
ServerSetup provider_server(const KeyMaterial& k, const ServerPorts& p) {
  Array inbounds{trojan_inbound(k, p.main), shadowsocks_inbound(k, p.second)};
  Object not_from_trojan{{"source_ip_cidr", Array{std::string(kExitAddress) + "/32"}}, {"invert", true}};
  Object outside_chain{{"type", "logical"},
                       {"mode", "and"},
                       {"rules", Array{Object{{"inbound", Array{"shadowsocks-in"}}}, std::move(not_from_trojan)}},
                       {"action", "reject"}};
  Value config = sing_box_server(std::move(inbounds), Array{std::move(outside_chain)});
  Object hosts{{"type", "hosts"}, {"tag", "hosts"}, {"predefined", Object{{kProbeName, Array{kTargetAddress}}}}};
  config.as_object().set("dns", Object{{"servers", Array{std::move(hosts)}}});
  return {ServerSetup::Core::SingBox, std::move(config), {p.main, p.second}};
}

ServerSetup xhttp_server(const KeyMaterial& k, const ServerPorts& p) {
  Object settings{{"clients", Array{Object{{"id", k.uuid}}}}, {"decryption", "none"}};
  Object stream{{"network", "xhttp"},
                {"security", "tls"},
                {"tlsSettings", xray_server_tls(k)},
                {"xhttpSettings", Object{{"path", "/xhttp"}}}};
  Object inbound{{"port", static_cast<unsigned>(p.main)},
                 {"protocol", "vless"},
                 {"settings", std::move(settings)},
                 {"streamSettings", std::move(stream)}};
  return {ServerSetup::Core::Xray, xray_server(std::move(inbound)), {p.main}};
}

// VLESS with REALITY and no flow: what many panels hand out.
ServerSetup reality_plain_server(const KeyMaterial& k, const ServerPorts& p) { return reality_vless_server(k, p, false); }

// Trojan with REALITY over gRPC.
ServerSetup trojan_reality_grpc_server(const KeyMaterial& k, const ServerPorts& p) {
  Array inbounds{sing_box_inbound("trojan", p.main,
                                  {{"users", Array{Object{{"password", kPassword}}}},
                                   {"tls", reality_tls(k, p)},
                                   {"transport", Object{{"type", "grpc"}, {"service_name", "tunnel"}}}}),
                 reality_target(k, p)};
  return {ServerSetup::Core::SingBox, sing_box_server(std::move(inbounds)), {p.main, p.second}};
}

// VMess with REALITY over XHTTP, which only Xray serves. The REALITY
// handshake target is a TLS listener of the same Xray on the second port.
ServerSetup vmess_reality_xhttp_server(const KeyMaterial& k, const ServerPorts& p) {
  Object reality{{"target", std::string(kServerAddress) + ":" + port_text(p.second)},
                 {"serverNames", Array{kTlsServerName}},
                 {"privateKey", k.reality_private_key},
                 {"shortIds", Array{k.reality_short_id}}};
  Object stream{{"network", "xhttp"},
                {"security", "reality"},
                {"realitySettings", std::move(reality)},
                {"xhttpSettings", Object{{"path", "/vmess-xhttp"}}}};
  Object inbound{{"port", static_cast<unsigned>(p.main)},
                 {"protocol", "vmess"},
                 {"settings", Object{{"clients", Array{Object{{"id", k.uuid}}}}}},
                 {"streamSettings", std::move(stream)}};
  Value server = xray_server(std::move(inbound));
  Object decoy{{"listen", kServerAddress},
               {"port", static_cast<unsigned>(p.second)},
               {"protocol", "http"},
               {"streamSettings", Object{{"security", "tls"}, {"tlsSettings", xray_server_tls(k)}}}};
  server.as_object().find("inbounds")->as_array().push_back(Value(std::move(decoy)));
  return {ServerSetup::Core::Xray, std::move(server), {p.main, p.second}};
}

// Shadowsocks 2022 with several users: the server key and each user's key;
// a client names both ("server key:user key"). The user's key starts with
// a "/", which cuts a link short where the keys are written unescaped.
constexpr const char* kShadowsocksUserKey = "/O8DBAUGBwgJCgsMDQ4PEA==";
ServerSetup shadowsocks_eih_server(const KeyMaterial& k, const ServerPorts& p) {
  Value in = sing_box_inbound("shadowsocks", p.main,
                              {{"method", kShadowsocks2022},
                               {"password", k.shadowsocks_key},
                               {"users", Array{Object{{"name", "one"}, {"password", kShadowsocksUserKey}}}}});
  return {ServerSetup::Core::SingBox, sing_box_server(Array{std::move(in)}), {p.main}};
}

constexpr const char* kProxyUser = "proxy-user";
// Its base64 form holds "/" and "+" ("??" and "~" see to that).
constexpr const char* kProxyPassword = "pa??ss~word";

ServerSetup socks_server(const KeyMaterial&, const ServerPorts& p) {
  Object user{{"username", kProxyUser}, {"password", kProxyPassword}};
  Value in = sing_box_inbound("socks", p.main, {{"users", Array{std::move(user)}}});
  return {ServerSetup::Core::SingBox, sing_box_server(Array{std::move(in)}), {p.main}};
}

// An HTTP proxy behind TLS.
ServerSetup https_proxy_server(const KeyMaterial& k, const ServerPorts& p) {
  Object user{{"username", kProxyUser}, {"password", kProxyPassword}};
  Value in = sing_box_inbound("http", p.main, {{"users", Array{std::move(user)}}, {"tls", sing_box_server_tls(k, false)}});
  return {ServerSetup::Core::SingBox, sing_box_server(Array{std::move(in)}), {p.main}};
}

// ---- what the user imports ----------------------------------------------------

std::string reality_query(const KeyMaterial& k) {
  return "security=reality&pbk=" + k.reality_public_key + "&sid=" + k.reality_short_id + "&sni=" + kTlsServerName +
         "&fp=chrome&flow=xtls-rprx-vision&type=tcp";
}

std::string reality_link(const KeyMaterial& k, const ServerPorts& p, const HttpTarget&) {
  return "vless://" + k.uuid + "@" + server_at(p.main) + "?" + reality_query(k) + "#reality";
}

// The spider X path is what sends a REALITY server to Xray.
std::string reality_spider_x_link(const KeyMaterial& k, const ServerPorts& p, const HttpTarget&) {
  return "vless://" + k.uuid + "@" + server_at(p.main) + "?" + reality_query(k) + "&spx=%2Fspider#reality-spider-x";
}

// The self-signed certificate is accepted by "insecure" on the sing-box side.
std::string vless_tls_link(const KeyMaterial& k, const ServerPorts& p, const HttpTarget&) {
  return "vless://" + k.uuid + "@" + server_at(p.main) + "?security=tls&sni=" + kTlsServerName +
         "&insecure=1&type=tcp#vless-tls";
}

std::string vmess_ws_link(const KeyMaterial& k, const ServerPorts& p, const HttpTarget&) {
  const Object share{{"v", "2"},      {"ps", "vmess-ws"},       {"add", kServerAddress}, {"port", port_text(p.main)},
                     {"id", k.uuid},  {"aid", "0"},             {"scy", "auto"},         {"net", "ws"},
                     {"path", "/vmess"}, {"host", kTlsServerName}, {"tls", ""}};
  return "vmess://" + text::base64_encode(json::to_compact(Value(share)));
}

std::string trojan_link(const KeyMaterial&, const ServerPorts& p, const HttpTarget&) {
  return std::string("trojan://") + kPassword + "@" + server_at(p.main) + "?security=tls&sni=" + kTlsServerName +
         "&allowInsecure=1&type=tcp#trojan";
}

std::string shadowsocks_2022_link(const KeyMaterial& k, const ServerPorts& p, const HttpTarget&) {
  return shadowsocks_link(k, kServerAddress, p.main);
}

// A hysteria2:// link would go to the Hysteria 2 sidecar; a Clash profile's
// Hysteria 2 proxy is carried by sing-box alone.
std::string hysteria2_clash(const KeyMaterial&, const ServerPorts& p, const HttpTarget&) {
  return "proxies:\n"
         "  - name: hysteria2\n"
         "    type: hysteria2\n"
         "    server: " + std::string(kServerAddress) + "\n"
         "    port: " + port_text(p.main) + "\n"
         "    password: " + kPassword + "\n"
         "    sni: " + kTlsServerName + "\n"
         "    skip-cert-verify: true\n";
}

std::string tuic_link(const KeyMaterial& k, const ServerPorts& p, const HttpTarget&) {
  return "tuic://" + k.uuid + ":" + kPassword + "@" + server_at(p.main) +
         "?congestion_control=bbr&udp_relay_mode=native&alpn=h3&sni=" + kTlsServerName + "&insecure=1#tuic";
}

// A provider's sing-box profile with a selector on its final route and a
// URL test group. The connected node, Shadowsocks, dials through the URL test
// group, whose one member is the Trojan node: the request crosses both
// servers and the group. The URL test probes the local target too, by the
// name the provider's server knows it by.
std::string provider_document(const KeyMaterial& k, const ServerPorts& p, const HttpTarget& target) {
  Object select{{"type", "selector"}, {"tag", "select"}, {"outbounds", Array{"node-trojan", "node-ss"}},
                {"default", "node-trojan"}};
  Object auto_group{{"type", "urltest"}, {"tag", "auto"}, {"outbounds", Array{"node-trojan"}},
                    {"url", std::string("http://") + kProbeName + ":" + port_text(target.port()) + "/urltest"},
                    {"interval", "1m"}};
  Object trojan{{"type", "trojan"},
                {"tag", "node-trojan"},
                {"server", kServerAddress},
                {"server_port", static_cast<unsigned>(p.main)},
                {"password", kPassword},
                {"tls", Object{{"enabled", true}, {"server_name", kTlsServerName}, {"insecure", true}}}};
  Object ss{{"type", "shadowsocks"},
            {"tag", "node-ss"},
            {"server", kServerAddress},
            {"server_port", static_cast<unsigned>(p.second)},
            {"method", kShadowsocks2022},
            {"password", k.shadowsocks_key},
            {"detour", "auto"}};
  Object doc{{"outbounds", Array{std::move(select), std::move(auto_group), std::move(trojan), std::move(ss),
                                 Object{{"type", "direct"}, {"tag", "direct"}}}},
             {"route", Object{{"final", "select"}}}};
  return json::to_indented(Value(std::move(doc)));
}

// XHTTP sends the server to Xray, which refuses "allowInsecure": the link
// pins the test certificate instead ("pcs").
std::string xhttp_link(const KeyMaterial& k, const ServerPorts& p, const HttpTarget&) {
  return "vless://" + k.uuid + "@" + server_at(p.main) + "?type=xhttp&security=tls&sni=" + kTlsServerName +
         "&path=%2Fxhttp&mode=auto&pcs=" + k.certificate_sha256 + "#vless-xhttp";
}

std::string reality_no_flow_link(const KeyMaterial& k, const ServerPorts& p, const HttpTarget&) {
  return "vless://" + k.uuid + "@" + server_at(p.main) + "?security=reality&pbk=" + k.reality_public_key +
         "&sid=" + k.reality_short_id + "&sni=" + kTlsServerName + "&fp=chrome&type=tcp#reality-no-flow";
}

// Older links name TLS "xtls"; without an obsolete flow the server speaks
// plain TLS. No sni: the "xtls" word alone must turn TLS on.
std::string vless_xtls_link(const KeyMaterial& k, const ServerPorts& p, const HttpTarget&) {
  return "vless://" + k.uuid + "@" + server_at(p.main) + "?security=xtls&allowInsecure=1&type=tcp#vless-xtls";
}

std::string trojan_reality_grpc_link(const KeyMaterial& k, const ServerPorts& p, const HttpTarget&) {
  return std::string("trojan://") + kPassword + "@" + server_at(p.main) + "?security=reality&pbk=" +
         k.reality_public_key + "&sid=" + k.reality_short_id + "&sni=" + kTlsServerName +
         "&fp=chrome&type=grpc&serviceName=tunnel#trojan-reality-grpc";
}

// The v2rayN form of a VMess REALITY link: the keys as members of the JSON.
std::string vmess_reality_xhttp_link(const KeyMaterial& k, const ServerPorts& p, const HttpTarget&) {
  const Object share{{"v", "2"},          {"ps", "vmess-reality-xhttp"}, {"add", kServerAddress},
                     {"port", port_text(p.main)}, {"id", k.uuid},        {"aid", "0"},
                     {"scy", "auto"},     {"net", "xhttp"},              {"path", "/vmess-xhttp"},
                     {"tls", "reality"},  {"sni", kTlsServerName},       {"fp", "chrome"},
                     {"pbk", k.reality_public_key}, {"sid", k.reality_short_id}};
  return "vmess://" + text::base64_encode(json::to_compact(Value(share)));
}

// The keys as panels often write them: unescaped.
std::string shadowsocks_eih_link(const KeyMaterial& k, const ServerPorts& p, const HttpTarget&) {
  return std::string("ss://") + kShadowsocks2022 + ":" + k.shadowsocks_key + ":" + kShadowsocksUserKey + "@" +
         server_at(p.main) + "#shadowsocks-eih";
}

// The whole body in standard base64, as older clients export a SOCKS server.
std::string socks_base64_link(const KeyMaterial&, const ServerPorts& p, const HttpTarget&) {
  const std::string body = std::string(kProxyUser) + ":" + kProxyPassword + "@" + server_at(p.main);
  return "socks://" + text::base64_encode(body) + "#socks-base64";
}

std::string https_proxy_link(const KeyMaterial&, const ServerPorts& p, const HttpTarget&) {
  return std::string("https://") + kProxyUser + ":" + url::percent_encode(kProxyPassword, url::PercentEncodeSet::userinfo) +
         "@" + server_at(p.main) + "?sni=" + kTlsServerName + "&insecure=1#https-proxy";
}

const Family kFamilies[] = {
    {"vless_reality", false, Engine::SingBox, reality_server, reality_link},
    {"vless_tls", false, Engine::SingBox, vless_tls_server, vless_tls_link},
    {"vmess_ws", false, Engine::SingBox, vmess_ws_server, vmess_ws_link},
    {"trojan", false, Engine::SingBox, trojan_server, trojan_link},
    {"shadowsocks_2022", false, Engine::SingBox, shadowsocks_server, shadowsocks_2022_link},
    {"hysteria2", true, Engine::SingBox, hysteria2_server, hysteria2_clash, "hysteria2"},
    {"tuic", true, Engine::SingBox, tuic_server, tuic_link},
    {"provider_groups", false, Engine::SingBox, provider_server, provider_document, "node-ss"},
    {"xray_vless_xhttp", false, Engine::XraySidecar, xhttp_server, xhttp_link},
    {"xray_reality_spider_x", false, Engine::XraySidecar, reality_server, reality_spider_x_link},
    // Forms users paste that once imported wrongly or not at all.
    {"vless_reality_no_flow", false, Engine::SingBox, reality_plain_server, reality_no_flow_link},
    {"vless_xtls", false, Engine::SingBox, vless_tls_server, vless_xtls_link},
    {"trojan_reality_grpc", false, Engine::SingBox, trojan_reality_grpc_server, trojan_reality_grpc_link},
    {"xray_vmess_reality_xhttp", false, Engine::XraySidecar, vmess_reality_xhttp_server, vmess_reality_xhttp_link},
    {"shadowsocks_2022_eih", false, Engine::SingBox, shadowsocks_eih_server, shadowsocks_eih_link},
    {"socks_base64_body", false, Engine::SingBox, socks_server, socks_base64_link},
    {"https_proxy", false, Engine::SingBox, https_proxy_server, https_proxy_link},
};

class LoopbackE2eTest : public testing::TestWithParam<Family> {};

TEST_P(LoopbackE2eTest, RequestReachesTheTargetThroughTheServer) {
  TOVRA_SKIP_WITHOUT_SING_BOX();
  const Family& family = GetParam();
  // The Xray-served family is an Xray-sidecar family too.
  if (family.engine == Engine::XraySidecar) {
    TOVRA_SKIP_WITHOUT_XRAY();
  }
  run_family(family, kSingBoxPath, kXrayPath);
}

INSTANTIATE_TEST_SUITE_P(Families, LoopbackE2eTest, testing::ValuesIn(kFamilies),
                         [](const testing::TestParamInfo<Family>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace tovra::test::e2e
