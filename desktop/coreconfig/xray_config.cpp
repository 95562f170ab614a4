/*
 * Puts together one sidecar configuration from a SOCKS inbound, the builder that `raw` selects and
 * an optional VLESS hop. build_xray_config checks the credentials before it builds anything, then
 * moves the inbound into the provider builder when `raw` holds "_xray_root", else into the
 * generated one. The hop goes in last, because it copies the routing of the SOCKS inbound and so
 * needs the finished rules.
 */
#include "desktop/coreconfig/xray_config.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/coreconfig/xray_roads.h"

namespace tovra::coreconfig {

namespace xray {

json::Value fixed_log() { return json::Object{{"loglevel", "warning"}}; }

}  // namespace xray

namespace {

constexpr std::string_view kHopInboundTag = "hop-in";

json::Value sniffing() {
  // Rules that match on protocol, such as the generated bittorrent block, need sniffing on;
  // "destOverride" only limits which sniffed protocols may replace the destination.
  return json::Object{{"enabled", true}, {"destOverride", json::Array{"http", "tls", "quic"}}};
}

// Beside the SOCKS inbound, with its routing: every rule that names the
// SOCKS inbound names the hop too.
void add_vless_hop(json::Value& config, std::uint16_t port, const LoopbackSocksAuth& auth) {
  json::Object settings{{"clients", json::Array{json::Object{{"id", auth.vless_id}}}}, {"decryption", "none"}};
  json::Value inbound = json::Object{{"tag", kHopInboundTag},    {"listen", "127.0.0.1"},
                                     {"port", static_cast<unsigned>(port)}, {"protocol", "vless"},
                                     {"settings", std::move(settings)}, {"sniffing", sniffing()}};
  json::Object& root = config.as_object();
  // Both builders write "inbounds" as an array, so the lookup is not tested.
  root.find("inbounds")->as_array().push_back(std::move(inbound));
  json::Value* routing = root.find("routing");
  json::Value* rules = routing != nullptr && routing->is_object() ? routing->as_object().find("rules") : nullptr;
  if (rules == nullptr || !rules->is_array()) return;
  const json::Value socks_tag(xray::kSocksInboundTag);
  for (json::Value& rule : rules->as_array()) {
    json::Value* tags = rule.is_object() ? rule.as_object().find("inboundTag") : nullptr;
    if (tags == nullptr || !tags->is_array()) continue;
    json::Array& list = tags->as_array();
    // A rule with ["socks-in"] ends as ["socks-in", "hop-in"]. One whose list lacks the SOCKS tag
    // is left alone, and so is one without "inboundTag", which already applies to both listeners.
    if (std::find(list.begin(), list.end(), socks_tag) != list.end()) list.emplace_back(kHopInboundTag);
  }
}

}  // namespace

json::Value build_xray_socks_inbound(std::uint16_t port, const LoopbackSocksAuth& auth) {
  json::Object account{{"user", auth.username}, {"pass", auth.password}};
  json::Object settings{{"auth", "password"}, {"accounts", json::Array{std::move(account)}}, {"udp", true}};
  return json::Object{{"tag", xray::kSocksInboundTag}, {"listen", "127.0.0.1"},
                      {"port", static_cast<unsigned>(port)}, {"protocol", "socks"},
                      {"settings", std::move(settings)}, {"sniffing", sniffing()}};
}

Result<json::Value> build_xray_config(const state::TovraServer& server, const json::Value& raw,
                                      std::uint16_t socks_port, const LoopbackSocksAuth& auth,
                                      bool keep_provider_rules, std::uint16_t hop_port) {
  TOVRA_TRY(check_loopback_socks_auth(auth));
  // The VLESS id matters only with a hop, so callers that pass port 0 need not supply one.
  if (hop_port != 0) TOVRA_TRY(check_loopback_vless_id(auth));
  json::Value inbound = build_xray_socks_inbound(socks_port, auth);
  TOVRA_ASSIGN(json::Value config, raw.is_object() && raw.as_object().contains("_xray_root")
                                       ? xray::build_provider_config(server, raw, std::move(inbound), keep_provider_rules)
                                       : xray::build_generated_config(server, raw, std::move(inbound)));
  if (hop_port != 0) add_vless_hop(config, hop_port, auth);
  return config;
}

}  // namespace tovra::coreconfig
