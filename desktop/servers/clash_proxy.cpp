#include "desktop/servers/clash_proxy.h"

#include <string>
#include <utility>

#include "common/text/text.h"
#include "desktop/servers/clash_wireguard.h"
#include "desktop/servers/link_decoding.h"
#include "desktop/servers/stream_security.h"
#include "desktop/servers/url_links.h"

namespace tovra::servers {

using json::Object;
using json::Value;

namespace {

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Compares the letters and digits of both, lower-cased, without building
// either reduced text (the lookup runs for every key of every entry).
bool same_reduced(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (true) {
    while (i < a.size() && !is_ascii_alnum(a[i])) ++i;
    while (j < b.size() && !is_ascii_alnum(b[j])) ++j;
    if (i == a.size() || j == b.size()) return i == a.size() && j == b.size();
    if (text::ascii_lower(a[i]) != text::ascii_lower(b[j])) return false;
    ++i;
    ++j;
  }
}

struct TypeRow {
  std::string_view word;
  std::string_view protocol;
};
constexpr TypeRow kTypes[] = {
    {"vless", "vless"},         {"vmess", "vmess"},         {"trojan", "trojan"},   {"ss", "shadowsocks"},
    {"shadowsocks", "shadowsocks"}, {"socks", "socks"},     {"socks5", "socks"},    {"http", "http"},
    {"hysteria", "hysteria"},   {"hysteria2", "hysteria2"}, {"hy2", "hysteria2"},   {"tuic", "tuic"},
    {"anytls", "anytls"},       {"wireguard", "wireguard"}, {"wg", "wireguard"},    {"amneziawg", "amneziawg"},
    {"awg", "amneziawg"},       {"amnezia-wg", "amneziawg"},
};

// Builds the type's keys into one outbound; `ok` falls to false when a
// required key is missing.
class OutboundKeys {
 public:
  OutboundKeys(Object& outbound, const Value& entry) : out_(outbound), entry_(entry) {}

  bool text(std::string key, Aliases aliases) {
    auto v = get_str_by_aliases(entry_, aliases);
    if (!v) return false;
    out_.set(std::move(key), Value(std::move(*v)));
    return true;
  }
  void required(std::string key, Aliases aliases) {
    if (!text(std::move(key), aliases)) ok = false;
  }
  void text_or(std::string key, Aliases aliases, std::string_view fallback) {
    if (!text(key, aliases)) out_.set(std::move(key), Value(fallback));
  }
  void number(std::string key, Aliases aliases) {
    if (auto v = get_port_by_aliases(entry_, aliases)) out_.set(std::move(key), Value(*v));
  }
  // Bandwidth may carry a unit ("30 Mbps"); its leading number counts.
  void mbps(std::string key, Aliases aliases) {
    const Value* v = find_first_key(entry_, aliases);
    if (v == nullptr) return;
    if (auto t = json_scalar_text(*v)) {
      if (auto n = leading_number(*t)) out_.set(std::move(key), Value(*n));
    }
  }

  bool ok = true;

 private:
  Object& out_;
  const Value& entry_;
};

bool add_type_keys(std::string_view protocol, Object& outbound, const Value& entry) {
  OutboundKeys k(outbound, entry);
  if (protocol == "vless") {
    k.required("uuid", {"uuid", "id", "username", "user"});
    k.text("flow", {"flow"});
  } else if (protocol == "vmess") {
    k.required("uuid", {"uuid", "id", "username", "user"});
    k.text_or("security", {"cipher", "security"}, "auto");
    k.number("alter_id", {"alter-id", "alter_id", "aid"});
  } else if (protocol == "trojan") {
    k.required("password", {"password", "passwd"});
  } else if (protocol == "shadowsocks") {
    k.required("method", {"cipher", "method", "security"});
    k.required("password", {"password", "passwd"});
    // Only a text form of the plugin options is carried.
    if (k.text("plugin", {"plugin"})) k.text("plugin_opts", {"plugin-opts", "plugin_opts"});
  } else if (protocol == "socks" || protocol == "http") {
    if (protocol == "socks") outbound.set("version", Value("5"));
    k.text("username", {"username", "user"});
    k.text("password", {"password", "passwd"});
  } else if (protocol == "hysteria") {
    k.required("auth_str", {"auth-str", "auth_str", "auth", "password"});
    k.mbps("up_mbps", {"up", "up-mbps", "up_mbps"});
    k.mbps("down_mbps", {"down", "down-mbps", "down_mbps"});
    k.text("obfs", {"obfs"});
  } else if (protocol == "hysteria2") {
    k.required("password", {"password", "auth"});
    if (auto obfs = get_str_by_aliases(entry, {"obfs"})) {
      auto secret = get_str_by_aliases(entry, {"obfs-password", "obfs_password"});
      outbound.set("obfs", Value(Object{{"type", Value(std::move(*obfs))},
                                        {"password", Value(secret.value_or(std::string()))}}));
    }
  } else if (protocol == "tuic") {
    k.required("uuid", {"uuid", "id", "username"});
    k.required("password", {"password", "passwd"});
    k.text_or("congestion_control",
              {"congestion-controller", "congestion-control", "congestion_control", "congestion"}, "cubic");
    k.text("udp_relay_mode", {"udp-relay-mode", "udp_relay_mode"});
    if (auto zero_rtt = parse_loose_bool(find_first_key(entry, {"reduce-rtt", "zero-rtt", "zero_rtt"}))) {
      outbound.set("zero_rtt_handshake", Value(*zero_rtt));
    }
  } else if (protocol == "anytls") {
    k.required("password", {"password", "passwd"});
    k.text("idle_session_check_interval", {"idle-session-check-interval", "idle_session_check_interval"});
    k.text("idle_session_timeout", {"idle-session-timeout", "idle_session_timeout"});
    k.text("min_idle_session", {"min-idle-session", "min_idle_session"});
  }
  return k.ok;
}

const Value* object_or_null(const Value* v) { return v != nullptr && v->is_object() ? v : nullptr; }

}  // namespace

const Value* find_first_key(const Value& value, Aliases aliases) {
  if (!value.is_object()) return nullptr;
  for (const json::Member& m : value.as_object()) {
    for (std::string_view alias : aliases) {
      if (same_reduced(m.key, alias)) return &m.value;
    }
  }
  return nullptr;
}

std::optional<std::string> json_scalar_text(const Value& value) {
  switch (value.kind()) {
    case json::Kind::String: {
      const std::string_view t = text::trim(value.as_string());
      if (t.empty()) return std::nullopt;
      return std::string(t);
    }
    case json::Kind::Unsigned: return std::to_string(value.as_unsigned());
    case json::Kind::Signed: return std::to_string(value.as_signed());
    case json::Kind::Float: {
      std::string out;
      json::write_float(out, value.as_float());
      return out;
    }
    case json::Kind::Bool: return std::string(value.as_bool() ? "true" : "false");
    default: return std::nullopt;
  }
}

std::optional<std::string> get_str_by_aliases(const Value& value, Aliases aliases) {
  const Value* v = find_first_key(value, aliases);
  if (v == nullptr) return std::nullopt;
  if (auto t = json_scalar_text(*v)) return t;
  if (v->is_array() && !v->as_array().empty()) return json_scalar_text(v->as_array().front());
  return std::nullopt;
}

std::optional<std::uint64_t> get_port_by_aliases(const Value& value, Aliases aliases) {
  const Value* v = find_first_key(value, aliases);
  if (v == nullptr) return std::nullopt;
  if (v->kind() == json::Kind::Unsigned) return v->as_unsigned();
  if (!v->is_string()) return std::nullopt;
  return text::parse_plus_decimal(text::trim(v->as_string()));
}

std::vector<std::string> get_str_list_by_aliases(const Value& value, Aliases aliases) {
  std::vector<std::string> items;
  const Value* v = find_first_key(value, aliases);
  if (v == nullptr) return items;
  if (v->is_array()) {
    for (const Value& item : v->as_array()) {
      if (auto t = json_scalar_text(item)) items.push_back(std::move(*t));
    }
    return items;
  }
  if (auto t = json_scalar_text(*v)) items = split_comma_list(*t);
  return items;
}

std::optional<bool> parse_loose_bool(const Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_bool()) return value->as_bool();
  if (!value->is_string()) return std::nullopt;
  const std::string word = text::ascii_lower(text::trim(value->as_string()));
  if (word == "1" || word == "on" || word == "yes" || word == "true") return true;
  if (word == "0" || word == "no" || word == "off" || word == "false") return false;
  return std::nullopt;
}

void apply_clash_tls(Object& outbound, const Value& entry, std::string_view protocol, std::string_view server) {
  const Value* reality = find_first_key(entry, {"reality-opts", "reality_opts", "reality"});
  auto server_name = get_str_by_aliases(entry, {"sni", "servername", "server-name"});
  bool on = protocol == "tuic" || protocol == "trojan" || protocol == "anytls" || protocol == "hysteria" ||
            protocol == "hysteria2";
  if (!on) {
    const Value* tls_key = find_first_key(entry, {"tls", "security"});
    const std::string word = text::ascii_lower(get_str_by_aliases(entry, {"tls", "security"}).value_or(""));
    // An explicit "tls: false" or "security: none" wins over a server name or
    // fingerprint the entry also carries.
    if (parse_loose_bool(tls_key) == false || word == "none") return;
    on = parse_loose_bool(tls_key) == true || word == "tls" || word == "reality" || reality != nullptr ||
         server_name.has_value();
  }
  if (!on) return;

  Object tls{{"enabled", Value(true)}};
  tls.set("server_name", Value(server_name ? std::move(*server_name) : std::string(server)));
  tls.set("insecure", Value(parse_loose_bool(find_first_key(entry, {"skip-cert-verify", "insecure"})) == true));
  if (auto alpn = get_str_list_by_aliases(entry, {"alpn"}); !alpn.empty()) {
    json::Array items;
    for (std::string& a : alpn) items.emplace_back(std::move(a));
    tls.set("alpn", Value(std::move(items)));
  }
  if (auto fp = get_str_by_aliases(entry, {"client-fingerprint", "fingerprint", "fp"})) {
    tls.set("utls", Value(Object{{"enabled", Value(true)}, {"fingerprint", Value(std::move(*fp))}}));
  }
  if (reality != nullptr) {
    auto public_key = get_str_by_aliases(*reality, {"public-key", "public_key", "pbk"});
    if (!public_key) public_key = get_str_by_aliases(entry, {"public-key", "pbk"});
    if (public_key) {
      auto short_id = get_str_by_aliases(*reality, {"short-id", "short_id", "sid"});
      if (!short_id) short_id = get_str_by_aliases(entry, {"short-id", "sid"});
      tls.set("reality", Value(Object{{"enabled", Value(true)},
                                      {"public_key", Value(std::move(*public_key))},
                                      {"short_id", Value(short_id.value_or(std::string()))}}));
    }
  }
  outbound.set("tls", Value(std::move(tls)));
}

void apply_clash_transport(Object& outbound, const Value& entry) {
  const std::string network = text::ascii_lower(get_str_by_aliases(entry, {"network", "net"}).value_or("tcp"));
  const bool xhttp = is_xhttp_network(network);
  const bool grpc = network == "grpc";
  const Value* options = nullptr;
  if (network == "ws" || network == "websocket") {
    options = find_first_key(entry, {"ws-opts", "ws_opts"});
  } else if (grpc) {
    options = find_first_key(entry, {"grpc-opts", "grpc_opts"});
  } else if (network == "httpupgrade" || network == "http-upgrade") {
    options = find_first_key(entry, {"http-upgrade-opts", "httpupgrade-opts"});
  } else if (xhttp) {
    options = find_first_key(entry, {"xhttp-opts", "xhttp_opts", "splithttp-opts", "splithttp_opts"});
  }
  options = object_or_null(options);

  const auto path_in = [grpc](const Value& v) {
    return grpc ? get_str_by_aliases(v, {"grpc-service-name", "service-name", "service_name", "path"})
                : get_str_by_aliases(v, {"path"});
  };
  std::optional<std::string> path = options ? path_in(*options) : std::nullopt;
  if (!path) path = path_in(entry);
  std::optional<std::string> host;
  if (options) {
    host = get_str_by_aliases(*options, {"host", "authority"});
    if (!host) {
      if (const Value* headers = find_first_key(*options, {"headers"})) host = get_str_by_aliases(*headers, {"host"});
    }
  }
  if (!host) host = get_str_by_aliases(entry, {"host", "authority"});

  build_transport(outbound, network, host.value_or(""), path.value_or(""), "");
  if (!xhttp) return;
  Value* transport = outbound.find("transport");
  if (transport == nullptr || !transport->is_object()) return;
  Object& t = transport->as_object();
  std::optional<std::string> mode = options ? get_str_by_aliases(*options, {"mode"}) : std::nullopt;
  if (!mode) mode = get_str_by_aliases(entry, {"mode"});
  if (mode) t.set("mode", Value(std::move(*mode)));
  if (options) {
    if (const Value* headers = object_or_null(find_first_key(*options, {"headers"}))) t.set("headers", *headers);
    if (auto extra = parse_transport_extra(find_first_key(*options, {"extra"}))) t.set("extra", Value(std::move(*extra)));
  }
}

std::optional<TovraServer> convert_clash_proxy(const Value& entry, std::uint64_t n) {
  if (!entry.is_object()) return std::nullopt;
  auto type = get_str_by_aliases(entry, {"type", "protocol"});
  if (!type) return std::nullopt;
  const std::string word = text::ascii_lower(*type);
  std::string_view protocol;
  for (const TypeRow& row : kTypes) {
    if (row.word == word) protocol = row.protocol;
  }
  if (protocol.empty()) return std::nullopt;
  if (protocol == "wireguard" || protocol == "amneziawg") {
    return convert_clash_wireguard(entry, protocol == "amneziawg");
  }

  auto server = get_str_by_aliases(entry, {"server", "address", "add"});
  if (!server) return std::nullopt;
  const auto port = get_port_by_aliases(entry, {"port", "server-port", "server_port"});
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  std::string name = get_str_by_aliases(entry, {"name", "tag", "remark", "ps"}).value_or(*server);

  Object outbound{{"type", Value(protocol)},
                  {"tag", Value(name)},
                  {"server", Value(*server)},
                  {"server_port", Value(*port)}};
  if (!add_type_keys(protocol, outbound, entry)) return std::nullopt;
  if (protocol == "vless" || protocol == "vmess" || protocol == "trojan") apply_clash_transport(outbound, entry);
  apply_clash_tls(outbound, entry, protocol, *server);

  TovraServer s;
  s.id = "srv-" + std::to_string(n + 1);
  s.order = n;
  const CountryGuess country = guess_country(name, *server);
  s.country_code = country.country_code;
  s.flag = country.flag;
  s.tag = name;
  s.name = std::move(name);
  s.protocol = std::string(protocol);
  s.address = std::move(*server);
  s.port = static_cast<std::uint16_t>(*port);
  s.raw = Value(std::move(outbound));
  s.available = true;
  return s;
}

std::optional<TovraServer> convert_clash_proxy_entry(const Value& entry, std::uint64_t& counter) {
  auto server = convert_clash_proxy(entry, counter);
  ++counter;
  return server;
}

std::uint64_t raw_richness_score(const TovraServer& server) {
  // The shared document counts as if the raw held it, as it once did.
  const std::size_t document = server.document ? server.document->size : 0;
  std::uint64_t score = std::min<std::uint64_t>(server.raw.text().size() + document, 20000);
  if (state::provider_document_kind(server) == state::ProviderDocumentKind::Xray) score += 100000;
  if (!server.provider_route.is_null()) score += 50000;
  if (!server.provider_rule_set.is_null()) score += 25000;
  return score;
}

std::optional<std::string> first_text_at_paths(const Value& raw, const std::vector<std::vector<std::string>>& paths) {
  for (const std::vector<std::string>& path : paths) {
    const Value* at = &raw;
    for (const std::string& key : path) {
      at = at->get(key);
      if (at == nullptr) break;
    }
    if (at != nullptr && at->is_string() && !text::trim(at->as_string()).empty()) return at->as_string();
  }
  return std::nullopt;
}

}  // namespace tovra::servers
