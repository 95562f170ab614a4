#include "desktop/coreconfig/sing_box_config.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "common/net/ip_address.h"
#include "common/text/path_text.h"
#include "common/text/text.h"
#include "desktop/coreconfig/dns_block.h"
#include "desktop/coreconfig/final_rewrite.h"
#include "desktop/coreconfig/messages.h"
#include "desktop/coreconfig/multiplex.h"
#include "desktop/coreconfig/outbound_sanitize.h"
#include "desktop/coreconfig/provider_graph.h"
#include "desktop/coreconfig/provider_route_filter.h"
#include "desktop/coreconfig/route_block.h"
#include "desktop/coreconfig/wireguard_endpoint.h"
#include "desktop/servers/server_identity.h"
#include "desktop/state/records/lan_listener_port.h"
#include "desktop/state/records/provider_document.h"

namespace tovra::coreconfig {

namespace {

// A WireGuard endpoint is also an inbound: connections the peer opens come
// in tagged with the endpoint and would be routed like our own (to "direct",
// to this machine's loopback listeners). Nothing the server side opens is
// ours to carry, so they are refused before any other rule.
void reject_connections_from_endpoints(json::Value& route, const json::Array& endpoints) {
  json::Array tags;
  for (const json::Value& endpoint : endpoints) {
    if (const std::string* tag = endpoint.get_string("tag")) tags.emplace_back(*tag);
  }
  if (tags.empty() || !route.is_object()) return;
  json::Value* rules = route.as_object().find("rules");
  if (rules == nullptr || !rules->is_array()) {
    route.as_object().set("rules", json::Value(json::Array{}));
    rules = route.as_object().find("rules");
  }
  json::Object reject;
  reject.set("inbound", json::Value(std::move(tags)));
  reject.set("action", json::Value("reject"));
  json::Array& list = rules->as_array();
  list.insert(list.begin(), json::Value(std::move(reject)));
}

// The destinations that are this machine whatever its interfaces: the
// unspecified and loopback ranges (a connection to 0.0.0.0 reaches local
// listeners too), in both families and as IPv4-mapped IPv6.
constexpr std::string_view kThisMachineRanges[] = {
    "0.0.0.0/8", "127.0.0.0/8", "::/128", "::1/128", "::ffff:0.0.0.0/104", "::ffff:127.0.0.0/104",
};

// Whoever reaches the LAN listener (anyone on the network with its password)
// gets the proxy and the networks beyond, never this machine's own services:
// before any other rule, that inbound's connections have their names
// resolved (a name routed direct could stand for loopback) and those to
// loopback or one of the machine's own addresses are refused.
void keep_lan_listener_off_this_machine(json::Value& route, std::span<const net::IpAddress> own_addresses) {
  if (!route.is_object()) return;
  json::Value* rules = route.as_object().find("rules");
  if (rules == nullptr || !rules->is_array()) {
    route.as_object().set("rules", json::Value(json::Array{}));
    rules = route.as_object().find("rules");
  }
  json::Array cidrs;
  for (std::string_view range : kThisMachineRanges) cidrs.emplace_back(range);
  for (const net::IpAddress& raw : own_addresses) {
    const net::IpAddress a = net::unmapped(raw);
    const std::string text = net::address_text(a, net::MappedForm::groups);
    cidrs.emplace_back(text + (a.is_v4() ? "/32" : "/128"));
    if (a.is_v4()) cidrs.emplace_back("::ffff:" + text + "/128");
  }
  const json::Value inbound(json::Array{json::Value(kMixedLanInboundTag)});
  json::Object resolve;
  resolve.set("inbound", inbound);
  // Through the DNS rules, as a direct connection would resolve it (the
  // listener is a proxy-mode one, where there are no fake addresses).
  resolve.set("action", json::Value("resolve"));
  json::Object reject;
  reject.set("inbound", inbound);
  reject.set("ip_cidr", json::Value(std::move(cidrs)));
  reject.set("domain_suffix", json::Value(json::Array{json::Value("localhost")}));
  reject.set("action", json::Value("reject"));
  json::Array& list = rules->as_array();
  list.insert(list.begin(), {json::Value(std::move(resolve)), json::Value(std::move(reject))});
}

std::uint16_t at_least_1024(std::uint16_t port) { return std::max<std::uint16_t>(port, 1024); }

json::Value text_array(const std::vector<std::string>& texts) {
  json::Array out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.emplace_back(t);
  return json::Value(std::move(out));
}

json::Value tun_inbound(const state::TovraSettings& settings, std::string_view excluded_address) {
  json::Object in;
  in.set("type", json::Value("tun"));
  in.set("tag", json::Value(kTunInboundTag));
  in.set("interface_name", json::Value(kTunInterfaceName));
  in.set("address", text_array(tun_inbound_addresses(settings.ip_family)));
  in.set("mtu", json::Value(static_cast<unsigned>(std::clamp<std::uint16_t>(settings.tun_mtu, 1280, 9000))));
  in.set("auto_route", json::Value(true));
  in.set("strict_route", json::Value(settings.strict_route));
  in.set("stack", json::Value("mixed"));
  const std::vector<std::string> excluded = route_exclude_for_address(excluded_address);
  if (!excluded.empty()) in.set("route_exclude_address", text_array(excluded));
  return json::Value(std::move(in));
}

json::Value mixed_inbound(std::string_view tag, std::string_view listen, std::uint16_t port) {
  json::Object in;
  in.set("type", json::Value("mixed"));
  in.set("tag", json::Value(tag));
  in.set("listen", json::Value(listen));
  in.set("listen_port", json::Value(static_cast<unsigned>(port)));
  return json::Value(std::move(in));
}

bool has_lan_listener(const json::Array& inbounds) {
  return std::any_of(inbounds.begin(), inbounds.end(), [](const json::Value& in) {
    const std::string* tag = in.get_string("tag");
    return tag != nullptr && *tag == kMixedLanInboundTag;
  });
}

Result<json::Array> build_inbounds(const state::TovraSettings& settings, std::string_view excluded_address) {
  json::Array inbounds;
  if (state::connection_mode(settings) != state::ConnectionMode::proxy) {
    inbounds.push_back(tun_inbound(settings, excluded_address));
    return inbounds;
  }
  inbounds.push_back(mixed_inbound(kMixedInboundTag, "127.0.0.1", at_least_1024(settings.proxy_port)));
  if (settings.allow_lan) {
    Result<std::uint16_t> port = state::pick_lan_listener_port(settings);
    if (!port) return fail(std::move(port).error());
    json::Value lan = mixed_inbound(kMixedLanInboundTag, "0.0.0.0", *port);
    if (settings.socks_auth_required) {
      json::Object user;
      user.set("username", json::Value(text::trim(settings.socks_username)));
      user.set("password", json::Value(settings.socks_password));
      lan.as_object().set("users", json::Value(json::Array{json::Value(std::move(user))}));
    }
    inbounds.push_back(std::move(lan));
  }
  return inbounds;
}

// The outbound or endpoint of a plain server: checked, resolved through the
// bootstrap DNS server when its address is a name, and tagged "proxy".
// What Clash files and SIP002 links write in sing-box's own words: the
// simple-obfs plugin under its sing-box name, AnyTLS idle times (seconds)
// with their unit and its idle session count as a number. A Hysteria 2 obfuscation without a password would be
// refused by the core with a less helpful text.
Status adapt_imported_outbound(json::Object& o) {
  const std::string* type = o.find("type") && o.find("type")->is_string() ? &o.find("type")->as_string() : nullptr;
  if (type == nullptr) return ok();
  if (*type == "shadowsocks") {
    // sing-box knows its methods in lower case only.
    if (json::Value* method = o.find("method"); method && method->is_string()) {
      *method = json::Value(text::ascii_lower(text::trim(method->as_string())));
    }
    if (json::Value* plugin = o.find("plugin"); plugin && plugin->is_string() &&
                                                (plugin->as_string() == "obfs" || plugin->as_string() == "simple-obfs")) {
      *plugin = json::Value("obfs-local");
    }
  } else if (*type == "anytls") {
    for (const char* key : {"idle_session_check_interval", "idle_session_timeout"}) {
      json::Value* v = o.find(key);
      if (v != nullptr && v->is_string() && text::parse_plus_decimal(v->as_string())) {
        *v = json::Value(std::to_string(*text::parse_plus_decimal(v->as_string())) + "s");
      }
    }
    if (json::Value* v = o.find("min_idle_session"); v != nullptr && v->is_string()) {
      if (auto n = text::parse_plus_decimal(v->as_string())) *v = json::Value(*n);
    }
  } else if (*type == "hysteria2") {
    // Links and Clash files write "none" (or nothing) for no obfuscation.
    if (const json::Value* obfs = o.find("obfs"); obfs != nullptr && obfs->is_object()) {
      const std::string* kind = obfs->get_string("type");
      const std::string word = kind != nullptr ? text::ascii_lower(text::trim(*kind)) : std::string();
      if (word.empty() || word == "none") o.erase("obfs");
    }
    const json::Value* obfs = o.find("obfs");
    const std::string* password = obfs != nullptr ? obfs->get_string("password") : nullptr;
    if (obfs != nullptr && obfs->is_object() && (password == nullptr || password->empty())) {
      return fail(std::string(msg::kHysteria2ObfsPasswordMissing));
    }
  }
  return ok();
}

// Dial settings a plain server has no use for, as sing-box's decoder names
// them: a local address to dial from picks the interface past the tunnel's
// route as "bind_interface" does, and a detour could only name an outbound
// of this configuration ("direct"), which would take over the dial and the
// server name's lookup.
constexpr std::string_view kPlainDialKeys[] = {"detour", "inet4_bind_address", "inet6_bind_address"};

void drop_plain_dial_keys(json::Object& o) {
  o.erase_if([](std::string_view key) {
    return std::any_of(std::begin(kPlainDialKeys), std::end(kPlainDialKeys),
                       [key](std::string_view dial_key) { return folds_to(key, dial_key); });
  });
}

Status prepare_plain_entry(json::Value& entry, std::string_view address) {
  TOVRA_TRY(sanitize_outbound_tls(entry));
  json::Object& o = entry.as_object();
  drop_plain_dial_keys(o);
  TOVRA_TRY(adapt_imported_outbound(o));
  if (!net::is_ip_literal(servers::normalize_host(address))) {
    o.set("domain_resolver", json::Value(kDnsBootstrapTag));
  }
  o.set("tag", json::Value(kProxyTag));
  return ok();
}

bool is_wireguard_server(const state::TovraServer& server, const json::Value& raw) {
  const std::string* type = raw.get_string("type");
  return text::iequals_ascii(server.protocol, "wireguard") || (type && *type == "wireguard");
}

bool is_amneziawg_server(const state::TovraServer& server, const json::Value& raw) {
  const std::string* type = raw.get_string("type");
  return text::iequals_ascii(server.protocol, "amneziawg") || (type && *type == "amneziawg");
}

}  // namespace

std::vector<std::string> tun_inbound_addresses(std::string_view ip_family) {
  if (state::kIpFamilyChoices.parse(ip_family) == state::IpFamily::ipv4_only) return {"172.19.0.1/30"};
  return {"172.19.0.1/30", "fdfe:dcba:9876::1/126"};
}

std::vector<std::string> route_exclude_for_address(std::string_view address) {
  if (std::optional<std::string> cidr = host_cidr(servers::normalize_host(address))) return {std::move(*cidr)};
  return {};
}

Result<std::string> make_clash_api_secret(const std::function<Status(std::span<std::uint8_t>)>& fill) {
  std::uint8_t bytes[16] = {};
  if (Status filled = fill(bytes); !filled) {
    return fail(Error(std::string(msg::kClashApiSecretUnavailable)).append(filled.error().message));
  }
  return text::format_uuid_v4(bytes);
}

namespace {

// A provider server's outbound graph, its selected tag the proxy tag;
// nothing for any other server.
// The provider document's entries are moved out of `raw`.
Result<std::optional<PreparedProviderOutbounds>> provider_outbounds(json::Value& raw,
                                                                    const state::TovraSettings& settings,
                                                                    std::string& proxy_tag) {
  json::Value* root = raw.as_object().find("_sing_box_root");
  if (!root) return std::optional<PreparedProviderOutbounds>();
  if (!root->is_object()) return fail(std::string(msg::kProviderRootInvalid));
  const std::string* selected = raw.get_string("_sing_box_selected_tag");
  if (!selected) selected = raw.get_string("tag");
  if (!selected || selected->empty()) return fail(std::string(msg::kProviderSelectedTagMissing));
  TOVRA_ASSIGN(PreparedProviderOutbounds prepared,
               prepare_provider_outbounds(std::move(root->as_object()), *selected, settings));
  proxy_tag = *selected;
  return std::optional<PreparedProviderOutbounds>(std::move(prepared));
}

// The provider's route as the document's tree holds it, when it is the
// route the server carries: the server's routing is the document's own text
// (derived from that tree's "route", so parsing it would give the same
// tree) and its raw refers to the document, which the raw's tree then
// holds. Null otherwise, and the server's routing text is parsed.
json::Value* document_route(const state::TovraServer& server, PreparedProviderOutbounds& provider) {
  const state::ProviderDocumentRef& document = server.document;
  const bool shared = document && document->kind == state::ProviderDocumentKind::SingBox && !document->kept &&
                      server.raw.contains(state::kSingBoxDocumentKey) &&
                      server.provider_route.shares_text(document->route);
  return shared && provider.route.is_object() ? &provider.route : nullptr;
}

// One server's own outbounds beside the direct one; a WireGuard server is an
// endpoint.
struct PlainEntries {
  json::Array outbounds;
  json::Array endpoints;
};

// A plain server's raw may come from a restored backup as well as from the
// importers: its outbound passes the allow-list provider entries pass (a
// "tor" outbound would run the program of that name found in PATH). A group
// stands for other outbounds and probes addresses of its own, which only a
// provider document's checks look at: a plain server is one outbound.
Status check_plain_outbound_type(const json::Value& outbound) {
  const std::string* type = outbound.get_string("type");
  if (type == nullptr) return fail(std::string(msg::kServerOutboundInvalid));
  if (!is_allowed_provider_entry(outbound, ProviderEntryList::outbounds) || *type == "selector" ||
      *type == "urltest") {
    return fail(msg::server_outbound_type_not_allowed(*type));
  }
  return ok();
}

// `raw` is moved into the outbound.
Result<PlainEntries> plain_entries(const state::TovraServer& server, json::Value& raw,
                                   const state::TovraSettings& settings) {
  PlainEntries out;
  if (is_wireguard_server(server, raw)) {
    TOVRA_ASSIGN(json::Value endpoint, build_wireguard_endpoint(raw));
    // Userspace only, as a provider's: "system" would make a kernel interface.
    keep_userspace_wireguard_keys(endpoint);
    TOVRA_TRY(prepare_plain_entry(endpoint, server.address));
    out.endpoints.push_back(std::move(endpoint));
  } else {
    TOVRA_TRY(check_plain_outbound_type(raw));
    json::Value outbound = std::move(raw);
    TOVRA_TRY(prepare_plain_entry(outbound, server.address));
    // The transport of a VLESS flow, and other types, take no multiplex.
    if (settings.mux_enabled && supports_multiplex(outbound)) {
      outbound.as_object().set("multiplex", multiplex_object(settings));
    }
    out.outbounds.push_back(std::move(outbound));
  }
  out.outbounds.push_back(json::Value(json::Object{{"type", json::Value(kDirectTag)}, {"tag", json::Value(kDirectTag)}}));
  return out;
}

// The cache file in the config folder and, when enabled, the local control
// API with this process's secret.
Result<json::Object> experimental_block(const state::TovraSettings& settings, const std::filesystem::path& config_dir,
                                        const Result<std::string>& clash_api_secret,
                                        std::optional<std::uint16_t> clash_api_port) {
  TOVRA_ASSIGN(std::string cache_path, text::path_text(config_dir / kCacheFileName));
  json::Object cache_file;
  cache_file.set("enabled", json::Value(true));
  cache_file.set("path", json::Value(std::move(cache_path)));
  json::Object experimental;
  experimental.set("cache_file", json::Value(std::move(cache_file)));
  if (!settings.clash_api_enabled) return experimental;
  if (!clash_api_secret) return fail(clash_api_secret.error());
  json::Object api;
  api.set("external_controller",
          json::Value("127.0.0.1:" + std::to_string(clash_api_port.value_or(at_least_1024(settings.clash_api_port)))));
  api.set("secret", json::Value(*clash_api_secret));
  experimental.set("clash_api", json::Value(std::move(api)));
  return experimental;
}

}  // namespace

Result<json::Value> build_sing_box_config(const state::TovraServer& server, json::Value parsed_raw,
                                          const state::TovraSettings& settings,
                                          const std::filesystem::path& config_dir,
                                          std::string_view excluded_address,
                                          const RuleSetFolder& rule_set_folder,
                                          const Result<std::string>& clash_api_secret,
                                          std::optional<std::uint16_t> clash_api_port,
                                          std::span<const net::IpAddress> own_addresses) {
  // A provider server's raw holds the whole provider document: its tree is
  // worked on in place.
  json::Value& raw = parsed_raw;
  if (!raw.is_object()) return fail(std::string(msg::kServerOutboundInvalid));

  std::string proxy_tag(kProxyTag);
  const bool amneziawg = is_amneziawg_server(server, raw);
  TOVRA_ASSIGN(std::optional<PreparedProviderOutbounds> provider, provider_outbounds(raw, settings, proxy_tag));
  if (amneziawg) return fail(std::string(msg::kAmneziaWgNeedsNativeEngine));
  std::optional<PlainEntries> plain;
  if (!provider) {
    TOVRA_ASSIGN(plain, plain_entries(server, raw, settings));
  }

  TOVRA_ASSIGN(json::Array inbounds, build_inbounds(settings, excluded_address));

  RouteBlock route = build_route_block(server, settings, proxy_tag, provider ? &provider->known_tags : nullptr,
                                       rule_set_folder, provider ? document_route(server, *provider) : nullptr);
  json::Array rule_sets;
  if (settings.provider_route && !server.provider_rule_set.is_null()) {
    rule_sets = convert_provider_rule_sets(server.provider_rule_set.parse());
  }
  for (json::Value& entry : route.rule_sets) rule_sets.push_back(std::move(entry));

  json::Array outbounds = provider ? std::move(provider->outbounds) : std::move(plain->outbounds);
  json::Array endpoints = provider ? std::move(provider->endpoints) : std::move(plain->endpoints);
  reject_connections_from_endpoints(route.route, endpoints);
  if (has_lan_listener(inbounds)) keep_lan_listener_off_this_machine(route.route, own_addresses);

  json::Object log;
  log.set("level", json::Value(settings.log_level));
  log.set("timestamp", json::Value(true));
  TOVRA_ASSIGN(json::Object experimental, experimental_block(settings, config_dir, clash_api_secret, clash_api_port));

  json::Object doc;
  doc.set("log", json::Value(std::move(log)));
  doc.set("dns", build_dns_block(settings, proxy_tag));
  doc.set("inbounds", json::Value(std::move(inbounds)));
  doc.set("outbounds", json::Value(std::move(outbounds)));
  if (!endpoints.empty()) doc.set("endpoints", json::Value(std::move(endpoints)));
  doc.set("route", std::move(route.route));
  doc.set("experimental", json::Value(std::move(experimental)));

  json::Value document(std::move(doc));
  TOVRA_TRY(finish_sing_box_config(document, std::move(rule_sets)));
  return document;
}

}  // namespace tovra::coreconfig
