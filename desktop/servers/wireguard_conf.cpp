#include "desktop/servers/wireguard_conf.h"

#include <algorithm>
#include <system_error>

#include "common/json/value.h"
#include "common/text/text.h"
#include "common/wgconf/awg_keys.h"
#include "common/wgconf/conf_lines.h"
#include "common/wgconf/messages.h"
#include "desktop/servers/link_decoding.h"

namespace tovra::servers {
namespace {

constexpr std::string_view kBadPrivateKey = "WireGuard Interface.PrivateKey is missing or invalid";
constexpr std::string_view kNoAddress = "WireGuard Interface.Address is missing";
constexpr std::string_view kNoPeers = "WireGuard configuration has no peers";
constexpr std::string_view kBadPublicKey = "WireGuard Peer.PublicKey is missing or invalid";
constexpr std::string_view kNoAllowedIps = "WireGuard Peer.AllowedIPs is missing";
constexpr std::string_view kBadEndpoint = "WireGuard Peer.Endpoint is missing or invalid";

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view s) { return text::parse_plus_decimal(s); }

int standard_base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Already the padded standard text of 32 bytes (what the composer writes and
// most texts hold): decoding and encoding again would give the same text.
bool is_canonical_key(std::string_view text) {
  if (text.size() != 44 || text[43] != '=') return false;
  for (std::size_t i = 0; i < 43; ++i) {
    if (standard_base64_value(text[i]) < 0) return false;
  }
  return (standard_base64_value(text[42]) & 3) == 0;
}

std::optional<std::string> canonical_wg_key(std::string_view text) {
  if (is_canonical_key(text)) return std::string(text);
  std::optional<std::string> bytes = decode_base64_lenient(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  return text::base64_encode(*bytes);
}

enum class Section { none, interface, peer, other };

// The keys of one [Peer] section that the record uses. Single-valued keys
// keep their last line; AllowedIPs gathers every line.
struct PeerLines {
  std::optional<std::string_view> public_key;
  std::optional<std::vector<std::string>> allowed_ips;
  std::optional<std::string_view> endpoint;
  std::optional<std::string_view> pre_shared_key;
  std::optional<std::string_view> keepalive;
  std::optional<std::string_view> reserved;
};

struct InterfaceLines {
  std::optional<std::string_view> private_key;
  std::optional<std::vector<std::string>> addresses;
  std::optional<std::string_view> mtu;
};

void append_items(std::optional<std::vector<std::string>>& list, std::string_view value) {
  std::vector<std::string> items = split_comma_list(value);
  if (!list) {
    list = std::move(items);
    return;
  }
  for (std::string& item : items) list->push_back(std::move(item));
}

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
};

std::optional<Endpoint> parse_endpoint(std::string_view value) {
  const std::optional<wgconf::EndpointParts> parts = wgconf::split_endpoint(text::trim(value));
  if (!parts) return std::nullopt;
  const std::string_view host = wgconf::strip_brackets(text::trim(parts->host));
  // A comma would make the host a list in the text the tunnel service reads.
  if (host.empty() || host.find(',') != std::string_view::npos) return std::nullopt;
  return Endpoint{std::string(host), parts->port};
}

json::Array string_array(std::vector<std::string> items) {
  json::Array out;
  out.reserve(items.size());
  for (std::string& item : items) out.emplace_back(std::move(item));
  return out;
}

std::optional<json::Array> reserved_bytes(std::string_view value) {
  const std::vector<std::string> items = split_comma_list(value);
  if (items.size() != 3) return std::nullopt;
  json::Array out;
  for (const std::string& item : items) {
    const std::optional<std::uint64_t> n = parse_unsigned_decimal(item);
    if (!n || *n > 255) return std::nullopt;
    out.emplace_back(*n);
  }
  return out;
}

Result<json::Object> peer_object(PeerLines& peer, Endpoint& endpoint_out) {
  std::optional<std::string> public_key;
  if (peer.public_key) public_key = canonical_wg_key(*peer.public_key);
  if (!public_key) return fail(std::string(kBadPublicKey));
  if (!peer.allowed_ips || peer.allowed_ips->empty()) return fail(std::string(kNoAllowedIps));
  std::optional<Endpoint> endpoint;
  if (peer.endpoint) endpoint = parse_endpoint(*peer.endpoint);
  if (!endpoint) return fail(std::string(kBadEndpoint));

  json::Object out;
  out.set("address", endpoint->host);
  out.set("port", json::Value(static_cast<std::uint64_t>(endpoint->port)));
  out.set("public_key", std::move(*public_key));
  out.set("allowed_ips", string_array(std::move(*peer.allowed_ips)));
  if (peer.pre_shared_key) {
    if (std::optional<std::string> psk = canonical_wg_key(*peer.pre_shared_key)) out.set("pre_shared_key", std::move(*psk));
  }
  if (peer.keepalive) {
    if (const std::optional<std::uint64_t> n = parse_unsigned_decimal(*peer.keepalive)) {
      out.set("persistent_keepalive_interval", json::Value(std::min<std::uint64_t>(*n, 65535)));
    }
  }
  if (peer.reserved) {
    if (std::optional<json::Array> bytes = reserved_bytes(*peer.reserved)) out.set("reserved", std::move(*bytes));
  }
  endpoint_out = std::move(*endpoint);
  return out;
}

// A line break or another control character in a composed part would let
// an outside value add its own lines to the text the tunnel service loads.
bool has_line_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

// List items additionally may not carry what starts a key or a section.
bool is_unsafe_item(std::string_view item) {
  return has_line_control(item) || item.find_first_of("=[]") != std::string_view::npos;
}

bool any_unsafe_item(const std::vector<std::string>& items) {
  return std::any_of(items.begin(), items.end(), [](const std::string& item) { return is_unsafe_item(item); });
}

void append_list(std::string& out, const std::vector<std::string>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    out += items[i];
  }
}

bool is_byte_text(std::string_view s) {
  const std::optional<std::uint64_t> n = parse_unsigned_decimal(s);
  return n && *n <= 255;
}

// Keys in the composed text are written in padded standard base64, the only
// form the tunnel tools read; `private_key` and `public_key` are valid keys.
std::string compose_text(const WireGuardParts& p, std::string_view private_key, std::string_view public_key,
                         const std::optional<std::string>& psk) {
  std::string out;
  out.reserve(256 + p.awg_parameters.size() * 24);
  out += "[Interface]\nPrivateKey = ";
  out += private_key;
  out += "\nAddress = ";
  append_list(out, p.addresses);
  out += '\n';
  if (!p.dns.empty()) {
    out += "DNS = ";
    append_list(out, p.dns);
    out += '\n';
  }
  if (p.mtu && *p.mtu >= 576 && *p.mtu <= 9000) {
    out += "MTU = ";
    out += std::to_string(*p.mtu);
    out += '\n';
  }
  for (const AwgParameter& param : p.awg_parameters) {
    out += param.name;
    out += " = ";
    out += param.value;
    out += '\n';
  }
  out += "\n[Peer]\nPublicKey = ";
  out += public_key;
  out += '\n';
  if (psk) {
    out += "PresharedKey = ";
    out += *psk;
    out += '\n';
  }
  out += "AllowedIPs = ";
  if (p.allowed_ips.empty()) {
    out += "0.0.0.0/0, ::/0";
  } else {
    append_list(out, p.allowed_ips);
  }
  out += "\nEndpoint = ";
  const bool bare_ipv6 = p.host.find(':') != std::string::npos && !p.host.starts_with('[');
  if (bare_ipv6) out += '[';
  out += p.host;
  if (bare_ipv6) out += ']';
  out += ':';
  out += std::to_string(p.port);
  out += '\n';
  if (p.persistent_keepalive && *p.persistent_keepalive < 65536) {
    out += "PersistentKeepalive = ";
    out += std::to_string(*p.persistent_keepalive);
    out += '\n';
  }
  if (p.reserved.size() == 3 && std::all_of(p.reserved.begin(), p.reserved.end(), is_byte_text)) {
    out += "Reserved = ";
    append_list(out, p.reserved);
    out += '\n';
  }
  return out;
}

void set_display_name(TovraServer& server, const std::string& name) {
  server.name = name;
  server.tag = name;
  if (server.raw.is_object()) {
    json::Value raw = server.raw.parse();
    raw.as_object().set("tag", name);
    server.raw = raw;
  }
  CountryGuess country = guess_country(name, server.address);
  server.country_code = std::move(country.country_code);
  server.flag = std::move(country.flag);
}

void mark_amneziawg(TovraServer& server, int generation, std::string_view text) {
  server.protocol = "amneziawg";
  if (!server.raw.is_object()) return;
  json::Value tree = server.raw.parse();
  json::Object& raw = tree.as_object();
  raw.set("type", "amneziawg");
  raw.set("awg_generation", json::Value(static_cast<std::uint64_t>(generation)));
  raw.set("_awg_quick_config", text);
  server.raw = tree;
}

}  // namespace

bool is_valid_wg_key(std::string_view text) {
  const std::optional<std::string> bytes = decode_base64_lenient(text);
  return bytes && bytes->size() == 32;
}

namespace {

// The lines of a configuration text that the record uses.
struct ConfLines {
  InterfaceLines iface;
  std::vector<PeerLines> peers;
  int awg_generation = 0;  // 0: no AmneziaWG parameter seen
};

void take_interface_line(InterfaceLines& iface, std::string_view key, std::string_view value) {
  using text::iequals_ascii;
  if (iequals_ascii(key, "privatekey")) {
    iface.private_key = value;
  } else if (iequals_ascii(key, "address")) {
    append_items(iface.addresses, value);
  } else if (iequals_ascii(key, "mtu")) {
    iface.mtu = value;
  }
}

void take_peer_line(PeerLines& peer, std::string_view key, std::string_view value) {
  using text::iequals_ascii;
  if (iequals_ascii(key, "publickey")) {
    peer.public_key = value;
  } else if (iequals_ascii(key, "allowedips")) {
    append_items(peer.allowed_ips, value);
  } else if (iequals_ascii(key, "endpoint")) {
    peer.endpoint = value;
  } else if (iequals_ascii(key, "presharedkey")) {
    peer.pre_shared_key = value;
  } else if (iequals_ascii(key, "persistentkeepalive")) {
    peer.keepalive = value;
  } else if (iequals_ascii(key, "reserved")) {
    peer.reserved = value;
  }
}

// Refuses hook commands wherever they stand.
Result<ConfLines> read_conf_lines(std::string_view text) {
  ConfLines conf;
  Section section = Section::none;
  wgconf::LineReader lines(text, wgconf::Syntax::conf);
  wgconf::Line line;
  while (lines.next(line)) {
    if (line.kind == wgconf::LineKind::header) {
      const std::string_view name = wgconf::section_name(line.header);
      if (text::iequals_ascii(name, "interface")) {
        section = Section::interface;
      } else if (text::iequals_ascii(name, "peer")) {
        section = Section::peer;
        conf.peers.emplace_back();
      } else {
        section = Section::other;
      }
      continue;
    }
    if (wgconf::is_hook_key(line.key)) return fail(std::string(wgconf::msg::kHookCommandsNotAllowed));
    if (const auto awg = wgconf::normalize_awg_key(line.key)) {
      conf.awg_generation = std::max(conf.awg_generation, awg->second);
    }
    if (section == Section::interface) take_interface_line(conf.iface, line.key, line.value);
    if (section == Section::peer) take_peer_line(conf.peers.back(), line.key, line.value);
  }
  return conf;
}

// Every peer as the outbound writes it; `first` gets the first peer's
// endpoint, which names the server.
Result<json::Array> peer_objects(std::vector<PeerLines>& peers, Endpoint& first) {
  json::Array out;
  out.reserve(peers.size());
  for (std::size_t i = 0; i < peers.size(); ++i) {
    Endpoint endpoint;
    TOVRA_ASSIGN(json::Object peer, peer_object(peers[i], endpoint));
    if (i == 0) first = std::move(endpoint);
    out.emplace_back(std::move(peer));
  }
  return out;
}

// `guess` false leaves the country to a caller that renames the server
// anyway: the guess is the costly part of a short text.
Result<TovraServer> read_conf(std::string_view text, bool guess) {
  TOVRA_ASSIGN(ConfLines conf, read_conf_lines(text));
  std::optional<std::string> private_key;
  if (conf.iface.private_key) private_key = canonical_wg_key(*conf.iface.private_key);
  if (!private_key) return fail(std::string(kBadPrivateKey));
  if (!conf.iface.addresses || conf.iface.addresses->empty()) return fail(std::string(kNoAddress));
  if (conf.peers.empty()) return fail(std::string(kNoPeers));
  Endpoint first;
  TOVRA_ASSIGN(json::Array peers, peer_objects(conf.peers, first));

  const bool amneziawg = conf.awg_generation != 0;
  TovraServer server;
  server.id = "srv-1";
  server.protocol = amneziawg ? "amneziawg" : "wireguard";
  server.name = std::string(amneziawg ? "AmneziaWG " : "WireGuard ") + first.host;
  server.tag = server.name;
  if (guess) {
    CountryGuess country = guess_country(server.name, first.host);
    server.country_code = std::move(country.country_code);
    server.flag = std::move(country.flag);
  }
  server.address = std::move(first.host);
  server.port = first.port;

  json::Object raw;
  raw.set("type", server.protocol);
  raw.set("tag", server.name);
  raw.set("system", false);
  raw.set("address", string_array(std::move(*conf.iface.addresses)));
  raw.set("private_key", std::move(*private_key));
  raw.set("peers", std::move(peers));
  if (conf.iface.mtu) {
    if (const std::optional<std::uint64_t> mtu = parse_unsigned_decimal(*conf.iface.mtu); mtu && *mtu >= 576 && *mtu <= 9000) {
      raw.set("mtu", json::Value(*mtu));
    }
  }
  if (amneziawg) {
    raw.set("awg_generation", json::Value(static_cast<std::uint64_t>(conf.awg_generation)));
    raw.set("_awg_quick_config", text);
  }
  server.raw = json::Value(std::move(raw));
  return server;
}

}  // namespace

Result<TovraServer> parse_wireguard_conf(std::string_view text) { return read_conf(text, true); }

std::optional<TovraServer> build_wireguard_server(const WireGuardParts& parts) {
  const std::optional<std::string> private_key = canonical_wg_key(parts.private_key);
  const std::optional<std::string> public_key = canonical_wg_key(parts.public_key);
  if (!private_key || !public_key) return std::nullopt;
  if (parts.addresses.empty() || text::trim(parts.host).empty() || parts.port == 0) return std::nullopt;
  std::optional<std::string> psk;
  if (parts.pre_shared_key) {
    psk = canonical_wg_key(*parts.pre_shared_key);
    if (!psk) return std::nullopt;
  }
  if (has_line_control(parts.host) || has_line_control(parts.private_key) || has_line_control(parts.public_key) ||
      (parts.pre_shared_key && has_line_control(*parts.pre_shared_key))) {
    return std::nullopt;
  }
  if (any_unsafe_item(parts.addresses) || any_unsafe_item(parts.allowed_ips) || any_unsafe_item(parts.dns) ||
      any_unsafe_item(parts.reserved)) {
    return std::nullopt;
  }
  int generation = 2;
  for (const AwgParameter& param : parts.awg_parameters) {
    if (has_line_control(param.name) || has_line_control(param.value)) return std::nullopt;
    generation = std::max(generation, param.generation);
  }

  const std::string text = compose_text(parts, *private_key, *public_key, psk);
  Result<TovraServer> parsed = read_conf(text, false);
  if (!parsed) return std::nullopt;
  TovraServer server = std::move(*parsed);
  if (parts.protocol == "amneziawg" && server.protocol != "amneziawg") mark_amneziawg(server, generation, text);
  set_display_name(server, parts.name);
  return server;
}

TovraServer finish_conf_server(TovraServer server, const std::optional<std::string>& name, bool amneziawg_mark,
                               std::string_view text) {
  if (amneziawg_mark && server.protocol != "amneziawg") mark_amneziawg(server, 2, text);
  if (name && !text::trim(*name).empty()) set_display_name(server, *name);
  return server;
}

std::optional<std::string> address_or_addresses(const QueryMap& query) {
  if (const auto it = query.find("address"); it != query.end()) return it->second;
  if (const auto it = query.find("addresses"); it != query.end()) return it->second;
  return std::nullopt;
}

std::string default_wireguard_name(const std::optional<std::string>& name, std::string_view protocol,
                                   std::string_view host) {
  if (name) return *name;
  std::string out = protocol == "amneziawg" ? "AmneziaWG " : "WireGuard ";
  out += host;
  return out;
}

std::optional<std::vector<std::string>> optional_comma_list(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return split_comma_list(*value);
}

std::optional<std::uint64_t> parse_optional_u64(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return parse_unsigned_decimal(*value);
}

}  // namespace tovra::servers
