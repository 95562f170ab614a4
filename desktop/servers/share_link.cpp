#include "desktop/servers/share_link.h"

#include <string>
#include <utility>
#include <vector>

#include "common/text/text.h"
#include "common/url/url.h"
#include "desktop/servers/link_decoding.h"
#include "desktop/servers/link_host.h"
#include "desktop/servers/url_links.h"
#include "desktop/servers/vmess_ss_links.h"
#include "desktop/servers/wireguard_conf.h"

namespace tovra::servers {
namespace {

constexpr std::string_view kWireGuardSchemes[] = {"wireguard://", "wg://"};
constexpr std::string_view kAmneziaWgSchemes[] = {"amneziawg://", "awg://", "amnezia-wg://"};
constexpr std::string_view kUrlSchemes[] = {"vless://",   "trojan://",    "socks://", "socks5://", "http://",
                                            "hysteria://", "hysteria2://", "hy2://",   "tuic://",   "anytls://"};
// Every scheme above, with vmess and ss.
constexpr std::string_view kAllSchemes[] = {"wireguard://", "wg://",        "amneziawg://", "awg://",
                                            "amnezia-wg://", "vmess://",    "ss://",        "vless://",
                                            "trojan://",    "socks://",     "socks5://",    "http://",
                                            "hysteria://",  "hysteria2://", "hy2://",       "tuic://",
                                            "anytls://"};

template <std::size_t N>
bool starts_with_any(std::string_view link, const std::string_view (&schemes)[N]) {
  for (const std::string_view scheme : schemes) {
    if (text::starts_with_ascii_ci(link, scheme)) return true;
  }
  return false;
}

const std::string* find_value(const QueryMap& query, std::string_view key) {
  const auto it = query.find(key);
  return it == query.end() ? nullptr : &it->second;
}

std::optional<std::string> optional_value(const QueryMap& query, std::string_view key) {
  if (const std::string* v = find_value(query, key)) return *v;
  return std::nullopt;
}

// The candidate as it stands, then its base64 decoding when that is text.
std::optional<TovraServer> try_config_text(std::string_view candidate, const std::optional<std::string>& name,
                                           bool amneziawg) {
  if (Result<TovraServer> server = parse_wireguard_conf(candidate)) {
    return finish_conf_server(std::move(*server), name, amneziawg, candidate);
  }
  const std::optional<std::string> decoded = decode_base64_lenient(candidate);
  if (decoded && text::is_valid_utf8(*decoded)) {
    if (Result<TovraServer> server = parse_wireguard_conf(*decoded)) {
      return finish_conf_server(std::move(*server), name, amneziawg, *decoded);
    }
  }
  return std::nullopt;
}

// A key of the query: the form rules read a "+" as a blank, but a base64
// key holds no blank, so every blank there was a "+" of the key.
std::string query_key(const std::string& value) {
  std::string key = value;
  for (char& c : key) {
    if (c == ' ') c = '+';
  }
  return key;
}

// An AmneziaWG value of the query: only the I1-I5 packet tags hold blanks
// ("<b 0x…>", "<r 16>"); in every other value (the header protection key is
// base64) a blank was a "+", as in the WireGuard keys.
std::string awg_query_value(std::string_view canonical_key, const std::string& value) {
  const bool packet_tags = canonical_key.size() == 2 && canonical_key[0] == 'I';
  return packet_tags ? value : query_key(value);
}

LinkResult parse_wireguard_link(std::string_view link, bool amneziawg) {
  const std::string_view rest = link.substr(link.find("://") + 3);
  const std::size_t hash = rest.find('#');
  std::optional<std::string> name;
  if (hash != std::string_view::npos) name = percent_decode(rest.substr(hash + 1));

  std::string_view body = rest.substr(0, hash);
  body = body.substr(0, body.find('?'));
  if (std::optional<TovraServer> server = try_config_text(body, name, amneziawg)) return std::move(*server);
  if (const std::optional<std::string> decoded = percent_decode(body); decoded && *decoded != body) {
    if (std::optional<TovraServer> server = try_config_text(*decoded, name, amneziawg)) return std::move(*server);
  }

  const Result<url::Url> url = url::parse(link);
  if (!url) return no_server();
  const QueryMap query = parse_normalized_query(url->query ? std::string_view(*url->query) : std::string_view());
  for (const std::string_view key : {"config", "conf", "data"}) {
    if (const std::string* value = find_value(query, key)) {
      if (std::optional<TovraServer> server = try_config_text(*value, name, amneziawg)) return std::move(*server);
    }
  }

  if (!url->host) return no_server();
  Result<std::string> host = url_server_host(link, *url);
  if (!host) return link_refused(std::move(host).error().message);
  WireGuardParts parts;
  parts.host = std::move(*host);
  parts.port = url->port.value_or(51820);
  if (const std::string* key = find_value(query, "privatekey")) {
    parts.private_key = query_key(*key);
  } else {
    std::optional<std::string> user = percent_decode(url->username);
    if (!user) return no_server();
    parts.private_key = std::move(*user);
  }
  const std::string* public_key = find_value(query, "publickey");
  if (public_key == nullptr) return no_server();
  parts.public_key = query_key(*public_key);
  parts.addresses = optional_comma_list(address_or_addresses(query)).value_or(std::vector<std::string>{});
  for (const auto& [key, value] : query) {
    if (auto awg = normalize_awg_key(key)) {
      parts.awg_parameters.push_back(AwgParameter{awg_query_value(awg->first, value), std::move(awg->first), awg->second});
    }
  }
  parts.protocol = amneziawg || !parts.awg_parameters.empty() ? "amneziawg" : "wireguard";
  parts.name = default_wireguard_name(name, parts.protocol, parts.host);
  parts.allowed_ips = optional_comma_list(optional_value(query, "allowedips")).value_or(std::vector<std::string>{});
  if (const std::string* psk = find_value(query, "presharedkey")) parts.pre_shared_key = query_key(*psk);
  parts.persistent_keepalive = parse_optional_u64(optional_value(query, "persistentkeepalive"));
  parts.dns = optional_comma_list(optional_value(query, "dns")).value_or(std::vector<std::string>{});
  parts.mtu = parse_optional_u64(optional_value(query, "mtu"));
  parts.reserved = optional_comma_list(optional_value(query, "reserved")).value_or(std::vector<std::string>{});
  if (std::optional<TovraServer> server = build_wireguard_server(parts)) return std::move(*server);
  return no_server();
}

}  // namespace

namespace {

// Whether `name` may be the one a link without a name of its own is given
// at `position`, "<kind> #<position + 1>": the only part of a link's server
// that its position makes. A link that names itself so is taken as unnamed,
// which costs no more than a parse at its next position.
bool names_by_position(std::string_view name, std::uint64_t position) {
  const std::string number = " #" + std::to_string(position + 1);
  return name.ends_with(number);
}

LinkResult read_link_once(std::string_view link, std::uint64_t position, ImportCheck check) {
  if (link.size() < 5) return no_server();
  if (starts_with_any(link, kWireGuardSchemes)) return parse_wireguard_link(link, false);
  if (starts_with_any(link, kAmneziaWgSchemes)) return parse_wireguard_link(link, true);
  if (text::starts_with_ascii_ci(link, "vmess://")) return parse_vmess_link(link, position, check);
  if (text::starts_with_ascii_ci(link, "ss://")) return parse_shadowsocks_link(link, position, check);
  if (starts_with_any(link, kUrlSchemes) || is_https_proxy_link(link)) return parse_url_link(link, position, check);
  return no_server();
}

}  // namespace

LinkResult read_share_link(std::string_view link, std::uint64_t position, ImportCheck check) {
  LinkResult server = read_link_once(link, position, check);
  // The record is what its stored link gives at this position: later
  // readers of the link take this parse (see TovraServer::link_parse).
  if (server) {
    // Compared as written where the text holds no escape, else decoded.
    const std::optional<std::string_view> written = server->raw.member_text("_raw_link");
    bool same = false;
    if (written && written->size() >= 2 && written->front() == '"' && written->find('\\') == std::string_view::npos) {
      same = written->substr(1, written->size() - 2) == link;
    } else if (written) {
      const std::optional<json::Value> stored = server->raw.member("_raw_link");
      same = stored && stored->is_string() && stored->as_string() == link;
    }
    TovraServer::LinkParse& kept = server->link_parse;
    if (same) {
      kept.raw = server->raw;
      kept.position = position;
      kept.any_position = !names_by_position(server->name, position);
    } else {
      // Held only beside the parse.
      kept = {};
    }
  }
  return server;
}

bool has_share_link_form(std::string_view text) {
  const std::string_view link = text::trim(text);
  return starts_with_any(link, kAllSchemes) || is_https_proxy_link(link);
}

std::span<const std::string_view> share_link_schemes() { return kAllSchemes; }

std::optional<TovraServer> parse_share_link(std::string_view link, std::uint64_t position) {
  LinkResult server = read_share_link(link, position);
  if (!server) return std::nullopt;
  return std::move(*server);
}

QueryMap parse_normalized_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs = link_query_pairs(query);
  for (auto& pair : pairs) {
    std::string& name = pair.first;
    std::string key;
    key.reserve(name.size());
    for (const char c : name) {
      if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
        key += c;
      } else if (c >= 'A' && c <= 'Z') {
        key += text::ascii_lower(c);
      }
    }
    name = std::move(key);
  }
  return QueryMap(std::move(pairs));
}

}  // namespace tovra::servers
