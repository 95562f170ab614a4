#include "desktop/servers/url_links.h"

#include <array>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>

#include "common/text/text.h"
#include "common/url/url.h"
#include "desktop/servers/link_decoding.h"
#include "desktop/servers/link_host.h"

namespace tovra::servers {
namespace {

using json::Object;
using json::Value;

struct SchemeRow {
  std::string_view scheme;
  std::string_view normalized;
  std::uint16_t default_port;
};

constexpr std::array<SchemeRow, 11> kSchemes = {{
    {"vless", "vless", 443},
    {"trojan", "trojan", 443},
    {"socks", "socks", 1080},
    {"socks5", "socks", 1080},
    {"http", "http", 8080},
    {"https", "http", 443},
    {"hysteria", "hysteria", 443},
    {"hysteria2", "hysteria2", 443},
    {"hy2", "hysteria2", 443},
    {"tuic", "tuic", 443},
    {"anytls", "anytls", 443},
}};

const SchemeRow* find_scheme(std::string_view link) {
  const std::size_t sep = link.find("://");
  const std::string lowered = text::unicode_lower(link.substr(0, sep));
  for (const SchemeRow& row : kSchemes) {
    if (row.scheme == lowered) return &row;
  }
  return nullptr;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A run of digits as a port-sized number; nothing when it exceeds 65535.
std::optional<std::uint32_t> port_number(std::string_view digits) {
  if (!all_digits(digits)) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : digits) {
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return value;
}

// The authority of a link: after "://", up to the path, query or name.
std::optional<std::string_view> link_authority(std::string_view link) {
  const std::size_t sep = link.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::size_t start = sep + 3;
  const std::size_t end = link.find_first_of("/?#", start);
  return link.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// A hysteria2 link listing several ports ("host:443,8443-8500") rewritten to
// its first port, which the URL parser accepts.
std::optional<std::string> rewrite_port_list(std::string_view link) {
  const std::size_t sep = link.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::size_t authority_start = sep + 3;
  std::size_t authority_end = link.find_first_of("/?#", authority_start);
  if (authority_end == std::string_view::npos) authority_end = link.size();
  const std::string_view authority = link.substr(authority_start, authority_end - authority_start);
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view list = authority.substr(colon + 1);
  if (list.empty() || list.find_first_of(",-") == std::string_view::npos) return std::nullopt;

  std::optional<std::uint32_t> first_port;
  std::string_view rest = list;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = rest.substr(0, comma);
    const std::size_t dash = piece.find('-');
    const auto start = port_number(piece.substr(0, dash));
    const auto end = dash == std::string_view::npos ? start : port_number(piece.substr(dash + 1));
    if (!start || !end || *start < 1 || *end < *start) return std::nullopt;
    if (!first_port) first_port = start;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }

  std::string rewritten;
  rewritten.reserve(link.size());
  rewritten.append(link.substr(0, sep));
  rewritten.append("://");
  rewritten.append(authority.substr(0, colon));
  rewritten.push_back(':');
  rewritten.append(std::to_string(*first_port));
  rewritten.append(link.substr(authority_end));
  return rewritten;
}

// Older clients export a socks server as "socks://BASE64(user:pass@host:port)#name":
// the whole body encoded. Gives the link with its body decoded, when it is
// that form.
std::optional<std::string> decoded_socks_body(std::string_view link) {
  const std::size_t sep = link.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::size_t body_start = sep + 3;
  std::size_t body_end = link.find_first_of("?#", body_start);
  if (body_end == std::string_view::npos) body_end = link.size();
  const std::string_view body = link.substr(body_start, body_end - body_start);
  // A "/" is one of the standard base64 letters; "@", ":" and "[" belong to
  // a link written out.
  if (body.empty() || body.find_first_of("@:[") != std::string_view::npos) return std::nullopt;
  auto decoded = decode_base64_lenient(body);
  if (!decoded || !text::is_valid_utf8(*decoded) || text::has_control_characters(*decoded)) return std::nullopt;
  // Only an address with its port counts: a plain host name can be valid
  // base64 too.
  const std::size_t at = decoded->rfind('@');
  const std::string_view host_port = at == std::string::npos ? std::string_view(*decoded)
                                                            : std::string_view(*decoded).substr(at + 1);
  const std::size_t colon = host_port.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || !all_digits(host_port.substr(colon + 1))) return std::nullopt;
  // The user information is escaped below; the address must be one as it stands.
  if (host_port.find_first_of("/?#") != std::string_view::npos) return std::nullopt;
  std::string out(link.substr(0, body_start));
  if (at != std::string::npos) {
    // The user information as written; the URL rules want it escaped.
    const std::string_view info = std::string_view(*decoded).substr(0, at);
    const std::size_t split = info.find(':');
    out += url::percent_encode(info.substr(0, split), url::PercentEncodeSet::component);
    if (split != std::string_view::npos)
      out += ":" + url::percent_encode(info.substr(split + 1), url::PercentEncodeSet::component);
    out += '@';
  }
  out.append(host_port);
  out.append(link.substr(body_end));
  return out;
}

// "user:password" when there is a password, else the user alone.
std::string joined_credentials(const std::string& user, const std::string& password) {
  if (password.empty()) return user;
  return user + ":" + password;
}

bool is_true_word(std::string_view value, bool allow_on) {
  const std::string word = text::ascii_lower(text::trim(value));
  return word == "1" || word == "yes" || word == "true" || (allow_on && word == "on");
}

void add_user_password(Object& outbound, const std::string& user, const std::string& password) {
  if (user.empty()) return;
  outbound.set("username", Value(user));
  outbound.set("password", Value(password));
}

bool add_tuic(Object& outbound, const QueryMap& query, const std::string& user, const std::string& password,
              std::string_view host) {
  if (user.empty() || password.empty()) return false;
  outbound.set("uuid", Value(user));
  outbound.set("password", Value(password));
  const std::string* congestion = first_query_value(query, {"congestion_control", "congestion-control", "congestion"});
  outbound.set("congestion_control", Value(congestion != nullptr ? *congestion : std::string("cubic")));
  if (const std::string* relay = first_query_value(query, {"udp_relay_mode", "udp-relay-mode"})) {
    outbound.set("udp_relay_mode", Value(*relay));
  }
  if (const std::string* zero_rtt = first_query_value(query, {"zero_rtt", "zero-rtt", "reduce_rtt"})) {
    outbound.set("zero_rtt_handshake", Value(is_true_word(*zero_rtt, true)));
  }
  apply_tls_query(outbound, query, host);
  return true;
}

bool add_anytls(Object& outbound, const QueryMap& query, const std::string& user, const std::string& password,
                std::string_view host) {
  std::string secret = password.empty() ? user : user.empty() ? password : user + ":" + password;
  if (secret.empty()) return false;
  outbound.set("password", Value(std::move(secret)));
  apply_tls_query(outbound, query, host);
  return true;
}

void add_hysteria(Object& outbound, const QueryMap& query, const std::string& user, const std::string& password,
                  std::string_view host) {
  const std::string* auth = query_value(query, "auth");
  outbound.set("auth_str", Value(auth != nullptr ? *auth : joined_credentials(user, password)));
  const auto add_mbps = [&](std::string_view key, std::initializer_list<std::string_view> sources) {
    if (const std::string* value = first_query_value(query, sources)) {
      if (auto number = leading_number(*value)) outbound.set(std::string(key), Value(*number));
    }
  };
  add_mbps("up_mbps", {"upmbps", "up_mbps", "up"});
  add_mbps("down_mbps", {"downmbps", "down_mbps", "down"});
  if (const std::string* obfs = query_value(query, "obfs"); obfs != nullptr && !text::trim(*obfs).empty()) {
    const std::string* secret = obfs;
    if (text::iequals_ascii(*obfs, "xplus")) secret = first_query_value(query, {"obfsParam", "obfs-password", "obfs_password"});
    if (secret != nullptr && !text::trim(*secret).empty()) outbound.set("obfs", Value(*secret));
  }
  apply_tls_query(outbound, query, host);
}

void add_hysteria2(Object& outbound, const QueryMap& query, const std::string& user, const std::string& password,
                   std::string_view host) {
  outbound.set("password", Value(joined_credentials(user, password)));
  if (const std::string* obfs = query_value(query, "obfs")) {
    const std::string* secret = first_query_value(query, {"obfs-password", "obfs_password"});
    outbound.set("obfs", Value(Object{{"type", Value(*obfs)},
                                      {"password", Value(secret != nullptr ? *secret : std::string())}}));
  }
  apply_tls_query(outbound, query, host);
}

}  // namespace

QueryMap parse_link_query(std::string_view query) {
  return QueryMap(link_query_pairs(query));
}

void apply_tls_query(Object& outbound, const QueryMap& query, std::string_view host) {
  Object tls;
  tls.reserve(4);
  tls.set("enabled", Value(true));
  const std::string* name = first_query_value(query, {"sni", "peer", "serverName"});
  tls.set("server_name", name != nullptr ? Value(*name) : Value(host));
  const std::string* insecure = query_value(query, "insecure");
  bool skip_verify = false;
  if (insecure != nullptr) {
    const std::string word = text::ascii_lower(*insecure);
    skip_verify = word == "1" || word == "yes" || word == "true";
  }
  tls.set("insecure", Value(skip_verify));
  if (const std::string* alpn = query_value(query, "alpn")) {
    const std::vector<std::string> items = split_comma_list(*alpn);
    if (!items.empty()) {
      json::Array array;
      array.reserve(items.size());
      for (const std::string& item : items) array.emplace_back(item);
      tls.set("alpn", Value(std::move(array)));
    }
  }
  outbound.set("tls", Value(std::move(tls)));
}

std::optional<std::uint64_t> leading_number(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (const char c : trimmed) {
    if (c < '0' || c > '9') break;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return value;
}

bool is_https_proxy_link(std::string_view link) {
  if (!text::starts_with_ascii_ci(link, "https://")) return false;
  std::string_view authority = link.substr(8);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  return authority.find('@') != std::string_view::npos;
}

namespace {

// The link as a URL, with the text that was parsed: the link, a SOCKS
// link's base64 body decoded, or a Hysteria 2 port list rewritten to one
// port when nothing else parses.
struct LinkAddress {
  url::Url address;
  std::string parsed_text;
};

std::optional<LinkAddress> parse_link_address(std::string_view link, std::string_view type) {
  std::string parsed_text;
  Result<url::Url> parsed = fail(std::string());
  if (type == "socks") {
    if (auto decoded = decoded_socks_body(link)) {
      parsed_text = std::move(*decoded);
      parsed = url::parse(parsed_text);
    }
  }
  if (!parsed) {
    parsed_text = std::string(link);
    parsed = url::parse(link);
  }
  if (!parsed && type == "hysteria2") {
    if (auto rewritten = rewrite_port_list(link)) {
      parsed_text = std::move(*rewritten);
      parsed = url::parse(parsed_text);
    }
  }
  if (!parsed) return std::nullopt;
  return LinkAddress{std::move(*parsed), std::move(parsed_text)};
}

// The port list of a link that rewrite_port_list read, as written.
std::string written_port_list(std::string_view link) {
  const std::string_view authority = link_authority(link).value_or(std::string_view());
  return std::string(authority.substr(authority.rfind(':') + 1));
}

// The fragment, else the type in capitals and the link's number.
std::string link_name(const url::Url& address, std::string_view type, std::uint64_t position) {
  if (address.fragment) {
    if (std::optional<std::string> name = percent_decode(*address.fragment)) return std::move(*name);
  }
  std::string upper(type);
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return upper + " #" + std::to_string(position + 1);
}

// Some providers write a SOCKS link's user information as base64 of
// "user:pass".
void add_socks_credentials(Object& outbound, const url::Url& address, const std::string& user,
                           const std::string& password) {
  outbound.set("version", Value("5"));
  std::string socks_user = user;
  std::string socks_password = password;
  if (password.empty() && !user.empty() && address.password.empty()) {
    if (auto decoded = decode_base64_lenient(user); decoded && text::is_valid_utf8(*decoded) &&
                                                    !text::has_control_characters(*decoded)) {
      if (const std::size_t colon = decoded->find(':'); colon != std::string::npos && colon > 0) {
        socks_user = decoded->substr(0, colon);
        socks_password = decoded->substr(colon + 1);
      }
    }
  }
  add_user_password(outbound, socks_user, socks_password);
}

// The type's own keys; false when the link cannot make a server of its type.
bool add_type_keys(Object& outbound, std::string_view type, bool over_tls, const url::Url& address,
                   const QueryMap& query, const std::string& user, const std::string& password,
                   const std::string& host) {
  // Without its identity (a VLESS user id, a Trojan password, an HTTPS
  // proxy's user) no core can run the server: refused like other
  // unrunnable links.
  if (over_tls && user.empty()) return false;
  if (type == "vless") {
    if (user.empty()) return false;
    outbound.set("uuid", Value(user));
    if (const std::string* flow = query_value(query, "flow")) outbound.set("flow", Value(*flow));
    apply_stream_security(outbound, query);
  } else if (type == "trojan") {
    if (user.empty() && password.empty()) return false;
    outbound.set("password", Value(joined_credentials(user, password)));
    apply_stream_security(outbound, query);
  } else if (type == "socks") {
    add_socks_credentials(outbound, address, user, password);
  } else if (type == "http") {
    add_user_password(outbound, user, password);
    if (over_tls) apply_tls_query(outbound, query, host);
  } else if (type == "tuic") {
    return add_tuic(outbound, query, user, password, host);
  } else if (type == "anytls") {
    return add_anytls(outbound, query, user, password, host);
  } else if (type == "hysteria") {
    add_hysteria(outbound, query, user, password, host);
  } else {
    add_hysteria2(outbound, query, user, password, host);
  }
  return true;
}

}  // namespace

std::optional<Hysteria2Link> read_hysteria2_link(std::string_view link) {
  const SchemeRow* scheme = find_scheme(link);
  if (scheme == nullptr || scheme->normalized != "hysteria2") return std::nullopt;
  const std::optional<LinkAddress> parsed = parse_link_address(link, scheme->normalized);
  if (!parsed || !parsed->address.host || parsed->address.host->empty()) return std::nullopt;
  const url::Url& address = parsed->address;
  Result<std::string> host = url_server_host(parsed->parsed_text, address);
  if (!host) return std::nullopt;
  Hysteria2Link out;
  out.credentials = joined_credentials(percent_decode(address.username).value_or(address.username),
                                       percent_decode(address.password).value_or(std::string()));
  out.host = std::move(*host);
  out.ports = parsed->parsed_text != link ? written_port_list(link)
                                          : std::to_string(address.written_port.value_or(scheme->default_port));
  out.query = parse_link_query(address.query ? std::string_view(*address.query) : std::string_view());
  return out;
}

LinkResult parse_url_link(std::string_view link, std::uint64_t position, ImportCheck check) {
  const SchemeRow* scheme = find_scheme(link);
  if (scheme == nullptr) return no_server();
  const std::string_view type = scheme->normalized;
  const bool over_tls = scheme->scheme == "https";
  const std::optional<LinkAddress> parsed = parse_link_address(link, type);
  if (!parsed) return no_server();
  const url::Url& address = parsed->address;
  if (!address.host || address.host->empty()) return no_server();
  Result<std::string> server_host = url_server_host(parsed->parsed_text, address);
  if (!server_host) return link_refused(std::move(server_host).error().message);
  const std::string& host = *server_host;
  const std::uint16_t port = address.written_port.value_or(scheme->default_port);
  std::string name = link_name(address, type, position);

  const QueryMap query = parse_link_query(address.query ? std::string_view(*address.query) : std::string_view());
  const std::string user = percent_decode(address.username).value_or(address.username);
  const std::string password = percent_decode(address.password).value_or(std::string());

  // Keys in byte order where it is cheap: each insert then appends.
  Object outbound;
  outbound.reserve(12);
  outbound.set("_raw_link", Value(link));
  outbound.set("server", Value(host));
  outbound.set("server_port", Value(static_cast<std::uint64_t>(port)));
  outbound.set("type", Value(type));
  if (!add_type_keys(outbound, type, over_tls, address, query, user, password, host)) return no_server();
  return make_link_server(position, check, std::string(type), std::move(name), host, port, std::move(outbound));
}

}  // namespace tovra::servers
