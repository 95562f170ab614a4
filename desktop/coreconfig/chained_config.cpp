#include "desktop/coreconfig/chained_config.h"

#include <algorithm>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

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

// VLESS towards Xray carries UDP inside its stream (XUDP); Xray's SOCKS5
// inbound would drop sing-box's datagrams (xray_config.h).
state::TovraServer hop_server(const state::TovraServer& server, const SidecarHop& hop) {
  state::TovraServer out = server;
  out.address = "127.0.0.1";
  out.port = hop.port;
  Object raw{{"server", "127.0.0.1"}, {"server_port", static_cast<unsigned>(hop.port)}, {"tag", "proxy"}};
  if (hop.protocol == HopProtocol::vless) {
    out.protocol = "vless";
    raw.set("type", "vless");
    raw.set("uuid", hop.auth.vless_id);
    raw.set("packet_encoding", "xudp");
  } else {
    out.protocol = "socks";
    raw.set("type", "socks");
    raw.set("version", "5");
    raw.set("username", hop.auth.username);
    raw.set("password", hop.auth.password);
  }
  out.raw = std::move(raw);
  out.kept_raw.reset();
  out.document = {};
  return out;
}

// sing-box's own multiplexing is for a sing-box server; the sidecar would
// not understand it.
void drop_hop_multiplex(Value& config) {
  Value* outbounds = config.is_object() ? config.as_object().find("outbounds") : nullptr;
  if (outbounds == nullptr || !outbounds->is_array()) return;
  for (Value& o : outbounds->as_array()) {
    if (o.is_object() && o.get_string("tag") != nullptr && *o.get_string("tag") == kProxyTag) {
      o.as_object().erase("multiplex");
    }
  }
}

// The rules that send the sidecar's own connections (to its server, and its
// DNS questions) out directly. sing-box knows a connection's process by the
// program path the system shows for it (on Linux /proc/PID/exe): by its file
// name where the sidecar runs from its file (Windows), by the exact path of
// the copy it runs from otherwise: a sealed memory copy reads
// "/memfd:tovra-xray (deleted)", whose file name is not "xray". The process
// is the sidecar's own mark that holds for every address it dials, whatever
// form the server's address takes and whatever names the sidecar resolves
// itself (XHTTP download hosts, provider outbounds), and whatever those
// names resolve to later. sing-box's auto_route rules exempt no routing mark
// (only with auto_redirect), and a bound interface would not follow the
// default route when it changes.
// The process rule alone is not enough: sing-box finds a packet's process
// by looking its socket up when the packet arrives, and for a UDP socket
// just opened (Hysteria's first QUIC packet) that look-up can miss under
// load; the packet then follows the other rules into the sidecar's own hop,
// and the sidecar's traffic loops. So the addresses its server names had
// just before the start are also kept out of the tunnel's routes
// (exclude_server_addresses): packets to them never reach sing-box at all.
std::vector<Value> sidecar_process_rules(const SidecarHop& hop) {
  std::vector<Value> rules;
  rules.emplace_back(Object{{"action", "route"}, {"outbound", kDirectTag}, {"process_name", Array{hop.process_name}}});
  if (!hop.process_path.empty()) {
    rules.emplace_back(Object{{"action", "route"}, {"outbound", kDirectTag}, {"process_path", Array{hop.process_path}}});
  }
  return rules;
}

// Appends each of the sidecar's server addresses, as one host prefix, to the
// TUN inbound's route_exclude_address (where a server given by an IP literal
// already is).
void exclude_server_addresses(Value& config, const std::vector<net::IpAddress>& addresses) {
  Value* inbounds = config.is_object() ? config.as_object().find("inbounds") : nullptr;
  if (addresses.empty() || inbounds == nullptr || !inbounds->is_array()) return;
  for (Value& in : inbounds->as_array()) {
    const std::string* tag = in.get_string("tag");
    if (tag == nullptr || *tag != kTunInboundTag) continue;
    Object& tun = in.as_object();
    if (tun.find("route_exclude_address") == nullptr) tun.set("route_exclude_address", Array{});
    Array& excluded = tun.find("route_exclude_address")->as_array();
    for (const net::IpAddress& a : addresses) {
      for (std::string& cidr : route_exclude_for_address(net::address_text(net::unmapped(a)))) {
        if (std::find(excluded.begin(), excluded.end(), Value(cidr)) == excluded.end()) excluded.emplace_back(cidr);
      }
    }
  }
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

SidecarHostSet sidecar_server_hosts(const state::TovraServer& server, const Value& raw) {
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

Result<Value> build_chained_sing_box_config(const state::TovraServer& server, const Value& raw,
                                            const state::TovraSettings& settings,
                                            const std::filesystem::path& config_dir, const SidecarHop& hop,
                                            const RuleSetFolder& rule_set_folder,
                                            const Result<std::string>& clash_api_secret,
                                            std::optional<std::uint16_t> clash_api_port,
                                            std::span<const net::IpAddress> own_addresses) {
  if (hop.protocol == HopProtocol::vless) {
    TOVRA_TRY(check_loopback_vless_id(hop.auth));
  } else {
    TOVRA_TRY(check_loopback_socks_auth(hop.auth));
  }
  const state::TovraServer hop_record = hop_server(server, hop);
  TOVRA_ASSIGN(Value config, build_sing_box_config(hop_record, hop_record.raw.parse(), settings, config_dir,
                                                   server.address, rule_set_folder, clash_api_secret, clash_api_port,
                                                   own_addresses));
  drop_hop_multiplex(config);

  if (state::is_tun_mode(settings)) {
    const SidecarHostSet hosts = sidecar_server_hosts(server, raw);
    if (!hosts.empty()) {
      Array* dns_rules = rules_at(config, "dns");
      if (dns_rules == nullptr) return fail(std::string(msg::kChainedDnsRulesMissing));
      Object rule{{"domain", Array(hosts.begin(), hosts.end())}, {"server", kDnsBootstrapTag}};
      dns_rules->insert(dns_rules->begin(), Value(std::move(rule)));
    }
    exclude_server_addresses(config, hop.server_addresses);
  }
  Array* route_rules = rules_at(config, "route");
  if (route_rules == nullptr) return fail(std::string(msg::kChainedRouteRulesMissing));
  // After the rules that keep the LAN listener's connections off this
  // machine, which come before any other.
  const auto first_other = std::find_if(route_rules->begin(), route_rules->end(), [](const Value& r) {
    const Value* inbound = r.get("inbound");
    return inbound == nullptr || *inbound != Value(Array{Value(kMixedLanInboundTag)});
  });
  std::vector<Value> process_rules = sidecar_process_rules(hop);
  route_rules->insert(first_other, std::make_move_iterator(process_rules.begin()),
                      std::make_move_iterator(process_rules.end()));
  return config;
}

}  // namespace tovra::coreconfig
