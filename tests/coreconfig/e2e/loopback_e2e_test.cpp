// The generated client configurations carry traffic, not only parse: for each
// protocol family a real server on loopback, the server the importer makes of
// a link (or provider document) for it, our configuration in local proxy
// mode on the real cores, and requests through it that must reach a local
// HTTP target through the test server.
//
// Left out: a Hysteria 2 sidecar, whose core the module proxy does not serve
// (scripts/cores.sh); the Hysteria 2 family below is one the program carries
// with sing-box alone.

#include <gtest/gtest.h>

#include <string>

#include "common/text/text.h"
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

// VLESS with REALITY on the main port; the REALITY handshake target is a TLS
// listener of the same server on the second port.
ServerSetup reality_server(const KeyMaterial& k, const ServerPorts& p) {
  Object handshake{{"server", kServerAddress}, {"server_port", static_cast<unsigned>(p.second)}};
  Object reality{{"enabled", true},
                 {"handshake", std::move(handshake)},
                 {"private_key", k.reality_private_key},
                 {"short_id", Array{k.reality_short_id}}};
  Object tls{{"enabled", true}, {"server_name", kTlsServerName}, {"reality", std::move(reality)}};
  Array inbounds{sing_box_inbound("vless", p.main, {{"users", Array{vless_user(k, true)}}, {"tls", std::move(tls)}}),
                 sing_box_inbound("http", p.second, {{"tls", sing_box_server_tls(k, false)}})};
  return {ServerSetup::Core::SingBox, sing_box_server(std::move(inbounds)), {p.main, p.second}};
}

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

// The provider's nodes: Trojan on the main port, Shadowsocks on the second.
// Shadowsocks serves only connections that come out of the Trojan node, so
// a client that skips the chain is refused.
ServerSetup provider_server(const KeyMaterial& k, const ServerPorts& p) {
  Array inbounds{trojan_inbound(k, p.main), shadowsocks_inbound(k, p.second)};
  Object not_from_trojan{{"source_ip_cidr", Array{std::string(kExitAddress) + "/32"}}, {"invert", true}};
  Object outside_chain{{"type", "logical"},
                       {"mode", "and"},
                       {"rules", Array{Object{{"inbound", Array{"shadowsocks-in"}}}, std::move(not_from_trojan)}},
                       {"action", "reject"}};
  return {ServerSetup::Core::SingBox, sing_box_server(std::move(inbounds), Array{std::move(outside_chain)}),
          {p.main, p.second}};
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
// servers and the group. The URL test probes the local target too.
std::string provider_document(const KeyMaterial& k, const ServerPorts& p, const HttpTarget& target) {
  Object select{{"type", "selector"}, {"tag", "select"}, {"outbounds", Array{"node-trojan", "node-ss"}},
                {"default", "node-trojan"}};
  Object auto_group{{"type", "urltest"}, {"tag", "auto"}, {"outbounds", Array{"node-trojan"}},
                    {"url", target.url("/urltest")}, {"interval", "1m"}};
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
