/*
 * Builds the JSON configurations of the sing-box, Xray and Hysteria test servers, and share links
 * that match them. Server and link draw on the same KeyMaterial, so credentials and certificate
 * agree on both sides. Each server's exit is bound to kExitAddress, the peer address run_family
 * expects at the target.
 */
#include "tests/coreconfig/e2e/test_servers.h"

#include <utility>

#include "common/url/url.h"

namespace tovra::test::e2e {

using json::Array;
using json::Object;
using json::Value;

// Takes the protocol's own fields and adds the common ones. The tag is derived from the type,
// "shadowsocks" giving "shadowsocks-in", so route rules can name it, and two inbounds of one type
// would share a tag.
Value sing_box_inbound(const std::string& type, std::uint16_t port, Object settings, const std::string& listen) {
  settings.set("type", type);
  settings.set("tag", type + "-in");
  settings.set("listen", listen);
  settings.set("listen_port", static_cast<unsigned>(port));
  return Value(std::move(settings));
}

Value shadowsocks_inbound(const KeyMaterial& keys, std::uint16_t port, const std::string& listen) {
  return sing_box_inbound("shadowsocks", port, {{"method", kShadowsocks2022}, {"password", keys.shadowsocks_key}},
                          listen);
}

// The method and key in plain text, as 2022 keys are shared.
std::string shadowsocks_link(const KeyMaterial& keys, const std::string& address, std::uint16_t port) {
  // 2022 keys are base64 and can contain "/", "+" and "=". Encoded, a "/" becomes "%2F" and cannot
  // end the part of the link before the address.
  const std::string key = url::percent_encode(keys.shadowsocks_key, url::PercentEncodeSet::component);
  return std::string("ss://") + kShadowsocks2022 + ":" + key + "@" + address + ":" + std::to_string(port) +
         "#shadowsocks-2022";
}

Value sing_box_server_tls(const KeyMaterial& keys, bool quic) {
  Object tls{{"enabled", true},
             {"server_name", kTlsServerName},
             {"certificate_path", keys.certificate.string()},
             {"key_path", keys.private_key.string()}};
  // QUIC needs an agreed application protocol in its TLS handshake; TCP inbounds get no such
  // entry.
  if (quic) tls.set("alpn", Array{"h3"});
  return Value(std::move(tls));
}

Value sing_box_server(Array inbounds, Array route_rules) {
  Object exit{{"type", "direct"}, {"tag", "direct"}, {"inet4_bind_address", kExitAddress}};
  Object server{{"log", Object{{"level", "info"}, {"timestamp", true}}},
                {"inbounds", std::move(inbounds)},
                {"outbounds", Array{std::move(exit)}}};
  // Without rules the section is left out, and sing-box sends everything to its first outbound,
  // the direct exit.
  if (!route_rules.empty()) server.set("route", Object{{"rules", std::move(route_rules)}});
  return Value(std::move(server));
}

Value xray_server(Object inbound, const std::string& listen, const std::string& reachable) {
  inbound.set("listen", listen);
  // Xray's freedom exit refuses private and loopback targets behind a VLESS,
  // VMess, Trojan or Shadowsocks inbound unless a rule allows them: the
  // targets here are on loopback.
  Object allow_loopback{{"action", "allow"}, {"ip", Array{"127.0.0.0/8", reachable}}};
  Object exit{{"tag", "direct"},
              {"protocol", "freedom"},
              {"sendThrough", kExitAddress},
              {"settings", Object{{"finalRules", Array{std::move(allow_loopback)}}}}};
  return Object{{"log", Object{{"loglevel", "info"}}},
                {"inbounds", Array{std::move(inbound)}},
                {"outbounds", Array{std::move(exit)}}};
}

// Holds only the certificate pair, as paths that Xray reads itself, so the files must exist when
// it starts.
Value xray_server_tls(const KeyMaterial& keys) {
  Object certificate{{"certificateFile", keys.certificate.string()}, {"keyFile", keys.private_key.string()}};
  return Object{{"certificates", Array{std::move(certificate)}}};
}

Value hysteria_server(const KeyMaterial& keys, std::uint16_t port, const std::string& password,
                      const std::string& listen) {
  // Mode "4" keeps the exit to IPv4, in line with the IPv4 source address it is bound to.
  Object exit{{"name", "exit"},
              {"type", "direct"},
              {"direct", Object{{"mode", "4"}, {"bindIPv4", kExitAddress}}}};
  return Object{{"listen", listen + ":" + std::to_string(port)},
                {"tls", Object{{"cert", keys.certificate.string()}, {"key", keys.private_key.string()}}},
                {"auth", Object{{"type", "password"}, {"password", password}}},
                {"outbounds", Array{std::move(exit)}}};
}

std::string hysteria_link(const KeyMaterial& keys, std::uint16_t port, const std::string& password,
                          const std::string& name, const std::string& host) {
  // The password is encoded so that an "@" in it cannot end the user part early: "p@ss" becomes
  // "p%40ss". The name is appended as it is and must already be valid in a URL fragment.
  // insecure=1 drops the usual chain check, and pinSHA256 names the one certificate to accept.
  return "hysteria2://" + url::percent_encode(password, url::PercentEncodeSet::userinfo) + "@" + host + ":" +
         std::to_string(port) + "?sni=" + kTlsServerName + "&insecure=1&pinSHA256=" + keys.certificate_sha256 + "#" +
         name;
}

}  // namespace tovra::test::e2e
