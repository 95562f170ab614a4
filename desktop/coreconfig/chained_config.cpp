#include "desktop/coreconfig/chained_config.h"

#include <algorithm>

#include <initializer_list>
#include <string>
#include <utility>

#include "common/net/ip_address.h"
#include "common/text/text.h"
#include "desktop/coreconfig/dns_block.h"
#include "desktop/coreconfig/messages.h"
#include "desktop/coreconfig/sing_box_config.h"
#include "desktop/state/records/settings_validation.h"

namespace tovra::coreconfig {
namespace {

using json::Array;
using json::Object;
using json::Value;

// Xray outbound protocols whose settings name a server.
constexpr std::string_view kServerProtocols[] = {"http", "vless", "vmess", "socks", "trojan", "hysteria",
                                                 "shadowsocks"};

const Value* at(const Value* v, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (v == nullptr) return nullptr;
    v = v->get(key);
  }
  return v;
}

void collect_value(SidecarHostSet& hosts, const Value* v) {
  if (v != nullptr && v->is_string()) collect_sidecar_host(hosts, v->as_string());
}

void collect_xray_outbound(SidecarHostSet& hosts, const Value& outbound) {
  const std::string* protocol = outbound.get_string("protocol");
  if (protocol == nullptr) return;
  bool known = false;
  for (std::string_view p : kServerProtocols) known = known || *protocol == p;
  if (!known) return;

  collect_value(hosts, at(&outbound, {"settings", "address"}));
  for (std::string_view list : {"vnext", "servers"}) {
    const Value* entries = at(&outbound, {"settings", list});
    if (entries == nullptr || !entries->is_array()) continue;
    for (const Value& entry : entries->as_array()) {
      if (!entry.is_object()) continue;
      // A present "address" wins even when it is not a string.
      const Value* address = entry.get("address");
      collect_value(hosts, address != nullptr ? address : entry.get("server"));
    }
  }
  const Value* stream = outbound.get("streamSettings");
  if (stream == nullptr || !stream->is_object()) return;
  for (std::string_view key : {"xhttpSettings", "splithttpSettings"}) {
    const Value* settings = stream->get(key);
    if (settings == nullptr || !settings->is_object()) continue;
    const Value* extra = settings->get("extra");
    const Value* base = extra != nullptr && extra->is_object() ? extra : settings;
    collect_value(hosts, at(base, {"downloadSettings", "address"}));
  }
}

// The host names the sidecar itself resolves to reach the real server.
SidecarHostSet sidecar_hosts(const state::TovraServer& server, const Value& raw) {
  SidecarHostSet hosts;
  collect_sidecar_host(hosts, server.address);
  collect_value(hosts, at(&raw, {"transport", "extra", "downloadSettings", "address"}));
  const Value* outbounds = at(&raw, {state::kXrayRootKey, "outbounds"});
  if (outbounds != nullptr && outbounds->is_array()) {
    for (const Value& o : outbounds->as_array()) {
      if (o.is_object()) collect_xray_outbound(hosts, o);
    }
  }
  return hosts;
}

state::TovraServer hop_server(const state::TovraServer& server, std::uint16_t port, const LoopbackSocksAuth& auth) {
  state::TovraServer hop = server;
  hop.protocol = "socks";
  hop.address = "127.0.0.1";
  hop.port = port;
  hop.raw = Object{{"server", "127.0.0.1"},
                   {"server_port", static_cast<unsigned>(port)},
                   {"tag", "proxy"},
                   {"type", "socks"},
                   {"version", "5"},
                   {"username", auth.username},
                   {"password", auth.password}};
  hop.kept_raw.reset();
  hop.document = {};
  return hop;
}

Array* rules_at(Value& config, std::string_view section) {
  if (!config.is_object()) return nullptr;
  Value* block = config.as_object().find(section);
  if (block == nullptr || !block->is_object()) return nullptr;
  Value* rules = block->as_object().find("rules");
  return rules != nullptr && rules->is_array() ? &rules->as_array() : nullptr;
}

}  // namespace

void collect_sidecar_host(SidecarHostSet& hosts, std::string_view text) {
  std::string_view trimmed = text::trim(text);
  while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
  std::string host = text::ascii_lower(trimmed);
  if (net::is_ip_literal(host) || !state::is_valid_hostname(host)) return;
  hosts.insert(std::move(host));
}

Result<Value> build_chained_sing_box_config(const state::TovraServer& server, const Value& raw,
                                            const state::TovraSettings& settings,
                                            const std::filesystem::path& config_dir, std::uint16_t sidecar_port,
                                            std::string_view sidecar_process_name, const LoopbackSocksAuth& auth,
                                            const RuleSetFolder& rule_set_folder,
                                            const Result<std::string>& clash_api_secret,
                                            std::optional<std::uint16_t> clash_api_port,
                                            std::span<const net::IpAddress> own_addresses) {
  TOVRA_TRY(check_loopback_socks_auth(auth));
  const state::TovraServer hop = hop_server(server, sidecar_port, auth);
  TOVRA_ASSIGN(Value config, build_sing_box_config(hop, hop.raw.parse(), settings, config_dir, server.address,
                                                   rule_set_folder, clash_api_secret, clash_api_port, own_addresses));

  if (state::is_tun_mode(settings)) {
    const SidecarHostSet hosts = sidecar_hosts(server, raw);
    if (!hosts.empty()) {
      Array* dns_rules = rules_at(config, "dns");
      if (dns_rules == nullptr) return fail(std::string(msg::kChainedDnsRulesMissing));
      Object rule{{"domain", Array(hosts.begin(), hosts.end())}, {"server", kDnsBootstrapTag}};
      dns_rules->insert(dns_rules->begin(), Value(std::move(rule)));
    }
  }
  Array* route_rules = rules_at(config, "route");
  if (route_rules == nullptr) return fail(std::string(msg::kChainedRouteRulesMissing));
  Object rule{{"action", "route"}, {"outbound", kDirectTag}, {"process_name", Array{sidecar_process_name}}};
  // After the rules that keep the LAN listener's connections off this
  // machine, which come before any other.
  const auto first_other = std::find_if(route_rules->begin(), route_rules->end(), [](const Value& r) {
    const Value* inbound = r.get("inbound");
    return inbound == nullptr || *inbound != Value(Array{Value(kMixedLanInboundTag)});
  });
  route_rules->insert(first_other, Value(std::move(rule)));
  return config;
}

}  // namespace tovra::coreconfig
