#include "desktop/coreconfig/xray_config.h"

#include <string>
#include <utility>

#include "desktop/coreconfig/xray_roads.h"

namespace tovra::coreconfig {

namespace xray {

json::Value fixed_log() { return json::Object{{"loglevel", "warning"}}; }

}  // namespace xray

json::Value build_xray_socks_inbound(std::uint16_t port, const LoopbackSocksAuth& auth) {
  json::Object account{{"user", auth.username}, {"pass", auth.password}};
  json::Object settings{{"auth", "password"}, {"accounts", json::Array{std::move(account)}}, {"udp", true}};
  json::Object sniffing{{"enabled", true}, {"destOverride", json::Array{"http", "tls", "quic"}}};
  return json::Object{{"tag", xray::kSocksInboundTag}, {"listen", "127.0.0.1"},
                      {"port", static_cast<unsigned>(port)}, {"protocol", "socks"},
                      {"settings", std::move(settings)}, {"sniffing", std::move(sniffing)}};
}

Result<json::Value> build_xray_config(const state::TovraServer& server, const json::Value& raw,
                                      std::uint16_t socks_port, const LoopbackSocksAuth& auth,
                                      bool keep_provider_rules) {
  TOVRA_TRY(check_loopback_socks_auth(auth));
  json::Value inbound = build_xray_socks_inbound(socks_port, auth);
  if (raw.is_object() && raw.as_object().contains("_xray_root")) {
    return xray::build_provider_config(server, raw, std::move(inbound), keep_provider_rules);
  }
  return xray::build_generated_config(server, raw, std::move(inbound));
}

}  // namespace tovra::coreconfig
