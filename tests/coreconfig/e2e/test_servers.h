#pragma once
// The server side of the end-to-end tests: configurations of sing-box or
// Xray serving one protocol on a loopback address with the test certificate,
// whose own outgoing connections leave from a loopback address of their own,
// so that the far end can tell proxied requests from direct ones.

#include <cstdint>
#include <string>

#include "common/json/value.h"
#include "tests/coreconfig/e2e/key_material.h"

namespace tovra::test::e2e {

// Everything stays on 127.0.0.0/8. The client's listeners (and an Xray
// sidecar's) are on 127.0.0.1, where the builders put them; the test servers
// listen on another address because the importer drops servers on 127.0.0.1
// as placeholders.
inline constexpr const char* kClientAddress = "127.0.0.1";
inline constexpr const char* kServerAddress = "127.0.0.2";
inline constexpr const char* kExitAddress = "127.0.0.3";
inline constexpr const char* kTargetAddress = "127.0.0.5";
inline constexpr const char* kTlsServerName = "localhost";

inline constexpr const char* kShadowsocks2022 = "2022-blake3-aes-128-gcm";

// sing-box inbound `type` on listen:port; `settings` adds the protocol's own
// keys.
json::Value sing_box_inbound(const std::string& type, std::uint16_t port, json::Object settings,
                             const std::string& listen = kServerAddress);
// A Shadowsocks 2022 inbound with the test key, and the SIP002 link that a
// provider would hand out for it.
json::Value shadowsocks_inbound(const KeyMaterial& keys, std::uint16_t port,
                                const std::string& listen = kServerAddress);
std::string shadowsocks_link(const KeyMaterial& keys, const std::string& address, std::uint16_t port);
// The server "tls" object with the test certificate; QUIC protocols get the
// "h3" ALPN their clients offer.
json::Value sing_box_server_tls(const KeyMaterial& keys, bool quic);
// A whole sing-box server: the inbounds, one direct exit bound to
// kExitAddress, and `route_rules` when given.
json::Value sing_box_server(json::Array inbounds, json::Array route_rules = {});

// A whole Xray server: one inbound on `listen` and a freedom exit sending
// from kExitAddress that may reach loopback targets and `reachable` ones.
json::Value xray_server(json::Object inbound, const std::string& listen = kServerAddress,
                        const std::string& reachable = "127.0.0.0/8");
// The Xray server "tlsSettings" with the test certificate.
json::Value xray_server_tls(const KeyMaterial& keys);

// A whole server of the official Hysteria 2 core (`hysteria server -c`):
// listen:port with the test certificate, `password` as its one credential,
// and a direct exit sending from kExitAddress.
json::Value hysteria_server(const KeyMaterial& keys, std::uint16_t port, const std::string& password,
                            const std::string& listen = kServerAddress);
// The hysteria2:// link a provider would hand out for it (naming the server
// `host`), the certificate pinned by its digest.
std::string hysteria_link(const KeyMaterial& keys, std::uint16_t port, const std::string& password,
                          const std::string& name, const std::string& host = kServerAddress);
// What the official core logs once it serves.
inline constexpr const char* kHysteriaServerUp = "server up and running";

}  // namespace tovra::test::e2e
