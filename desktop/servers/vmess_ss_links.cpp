#include "desktop/servers/vmess_ss_links.h"

#include <limits>
#include <string>
#include <utility>

#include "common/json/reader.h"
#include "common/text/text.h"
#include "common/url/url.h"
#include "desktop/servers/link_decoding.h"
#include "desktop/servers/link_host.h"
#include "desktop/servers/stream_security.h"
#include "desktop/servers/url_links.h"

namespace tovra::servers {
namespace {

using json::Object;
using json::Value;

// A text holding a number, else a JSON integer; nothing for anything else.
std::optional<std::uint64_t> number_member(const Value& root, std::string_view key, std::uint64_t max) {
  const Value* v = root.get(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_string()) {
    if (auto n = text::parse_plus_decimal(v->as_string(), max)) return n;
    return std::nullopt;
  }
  if (v->kind() == Value::Kind::Unsigned && v->as_unsigned() <= max) return v->as_unsigned();
  return std::nullopt;
}

std::string_view text_member(const Value& root, std::string_view key) {
  const std::string* s = root.get_string(key);
  return s != nullptr ? std::string_view(*s) : std::string_view();
}

std::string_view strip_prefixes(std::string_view link, std::string_view prefix) {
  while (link.starts_with(prefix)) link.remove_prefix(prefix.size());
  return link;
}

std::optional<std::string> decode_utf8_base64(std::string_view text) {
  auto bytes = decode_base64_lenient(text);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

struct SsEndpoint {
  std::string method;
  std::string password;
  std::string host;
  std::uint16_t port = 0;
};

// ss://user-info@host:port with the user-info in base64 or as plain text
// (user name and password, or "method:password" escaped as the user name).
// Plain text is decoded once, from its escapes: never also from base64,
// which a plain method or key can look like.
std::optional<SsEndpoint> read_sip002(const url::Url& address) {
  std::string info = percent_decode(address.username).value_or(address.username);
  const bool plain = !address.password.empty() || info.find(':') != std::string::npos;
  if (!plain) {
    if (auto decoded = decode_utf8_base64(info)) info = std::move(*decoded);
  }
  SsEndpoint endpoint;
  if (const std::size_t colon = info.find(':'); colon != std::string::npos) {
    endpoint.method = info.substr(0, colon);
    endpoint.password = info.substr(colon + 1);
  } else if (!address.password.empty()) {
    endpoint.method = std::move(info);
    endpoint.password = percent_decode(address.password).value_or(address.password);
  }
  if (endpoint.method.empty()) return std::nullopt;
  endpoint.port = *address.written_port;
  return endpoint;
}

// ss://base64(method:password@host:port)#name
std::optional<SsEndpoint> read_legacy(std::string_view link) {
  std::string_view body = strip_prefixes(link, "ss://");
  body = body.substr(0, body.find('#'));
  const auto decoded = decode_utf8_base64(body);
  if (!decoded) return std::nullopt;
  const std::string_view text = *decoded;
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view credentials = text.substr(0, at);
  const std::string_view target = text.substr(at + 1);
  const std::size_t colon = credentials.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::size_t port_colon = target.rfind(':');
  if (port_colon == std::string_view::npos) return std::nullopt;
  const auto port = text::parse_plus_decimal(target.substr(port_colon + 1), 65535);
  if (!port) return std::nullopt;
  SsEndpoint endpoint;
  endpoint.method = std::string(credentials.substr(0, colon));
  endpoint.password = std::string(credentials.substr(colon + 1));
  endpoint.host = std::string(target.substr(0, port_colon));
  endpoint.port = static_cast<std::uint16_t>(*port);
  if (endpoint.host.empty() || endpoint.port == 0 || endpoint.method.empty()) return std::nullopt;
  return endpoint;
}

bool is_method_word(std::string_view word) {
  if (word.empty()) return false;
  for (const char c : word) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) {
      return false;
    }
  }
  return true;
}

// ss://method:password@host:port where the password's base64 letters were
// left unescaped: a "/" of a 2022 key cuts the URL short or makes a wrong
// one of it, so the text is read at its last "@". The password is decoded
// from its escapes once; `escaped_host` tells that the host may hold some.
std::optional<SsEndpoint> read_unescaped(std::string_view link, bool& escaped_host) {
  std::string_view body = strip_prefixes(link, "ss://");
  body = body.substr(0, body.find('#'));
  const std::size_t at = body.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view info = body.substr(0, at);
  std::string_view target = body.substr(at + 1);
  target = target.substr(0, target.find_first_of("/?"));
  const std::size_t colon = info.find(':');
  if (colon == std::string_view::npos || !is_method_word(info.substr(0, colon))) return std::nullopt;
  const std::size_t port_colon = target.rfind(':');
  if (port_colon == std::string_view::npos) return std::nullopt;
  const auto port = text::parse_plus_decimal(target.substr(port_colon + 1), 65535);
  if (!port || *port == 0) return std::nullopt;
  SsEndpoint endpoint;
  endpoint.method = std::string(info.substr(0, colon));
  const std::string_view password = info.substr(colon + 1);
  endpoint.password = percent_decode(password).value_or(std::string(password));
  endpoint.host = std::string(target.substr(0, port_colon));
  endpoint.port = static_cast<std::uint16_t>(*port);
  if (endpoint.host.empty()) return std::nullopt;
  escaped_host = true;
  return endpoint;
}

// The TLS of a VMess link. REALITY takes its key, short id, spider path and
// the client fingerprint it needs from the members newer clients write
// ("pbk", "sid", "spx", "fp"); plain TLS keeps to the server name.
Object vmess_tls(const Value& root, bool reality) {
  Object tls{{"enabled", Value(true)}, {"server_name", Value(text_member(root, "sni"))}};
  if (!reality) return tls;
  if (const std::string_view fp = text_member(root, "fp"); !fp.empty()) {
    tls.set("utls", Value(Object{{"enabled", Value(true)}, {"fingerprint", Value(fp)}}));
  }
  tls.set("reality", Value(Object{{"enabled", Value(true)},
                                  {"public_key", Value(text_member(root, "pbk"))},
                                  {"short_id", Value(text_member(root, "sid"))},
                                  {"spider_x", Value(text_member(root, "spx"))}}));
  return tls;
}

}  // namespace

LinkResult parse_vmess_link(std::string_view link, std::uint64_t position, ImportCheck check) {
  const std::string_view body = text::trim(strip_prefixes(link, "vmess://"));
  const auto decoded = decode_utf8_base64(body);
  if (!decoded) return no_server();
  auto parsed = json::parse(*decoded);
  if (!parsed || !parsed->is_object()) return no_server();
  const Value& root = *parsed;
  const std::string* written_add = root.get_string("add");
  if (written_add == nullptr) return no_server();
  const auto port = number_member(root, "port", 65535);
  if (!port) return no_server();
  Result<std::string> add = link_server_host(*written_add, false);
  if (!add) return link_refused(std::move(add).error().message);

  const std::string* ps = root.get_string("ps");
  std::string name = ps != nullptr ? *ps : "VMess #" + std::to_string(position + 1);

  // Keys mostly in byte order, so that most inserts append.
  Object outbound;
  outbound.reserve(12);
  outbound.set("_raw_link", Value(link));
  outbound.set("security", Value("auto"));
  outbound.set("server", Value(*add));
  outbound.set("server_port", Value(*port));
  outbound.set("type", Value("vmess"));
  outbound.set("uuid", Value(text_member(root, "id")));
  if (auto alter_id = number_member(root, "aid", std::numeric_limits<std::uint64_t>::max())) {
    outbound.set("alter_id", Value(*alter_id));
  }
  if (const std::string_view tls = text_member(root, "tls"); tls == "tls" || tls == "reality") {
    outbound.set("tls", Value(vmess_tls(root, tls == "reality")));
  }

  const std::string* net = root.get_string("net");
  const std::string_view network = net != nullptr ? std::string_view(*net) : "tcp";
  build_transport(outbound, network, text_member(root, "host"), text_member(root, "path"), text_member(root, "type"));
  if (is_xhttp_network(network)) {
    if (auto extra = parse_transport_extra(root.get("extra"))) {
      Value* transport = outbound.find("transport");
      if (transport == nullptr || !transport->is_object()) transport = &outbound.set("transport", Value(Object{}));
      transport->as_object().set("extra", Value(std::move(*extra)));
    }
  }

  return make_link_server(position, check, "vmess", std::move(name), *add, static_cast<std::uint16_t>(*port),
                          std::move(outbound));
}

LinkResult parse_shadowsocks_link(std::string_view link, std::uint64_t position, ImportCheck check) {
  const auto parsed = url::parse(link);
  const url::Url* address = parsed ? &*parsed : nullptr;

  std::optional<std::string> name;
  if (address != nullptr && address->fragment) {
    name = percent_decode(*address->fragment);
  } else if (const std::size_t hash = link.find('#'); address == nullptr && hash != std::string_view::npos) {
    name = percent_decode(link.substr(hash + 1));
  }
  if (!name) name = "Shadowsocks #" + std::to_string(position + 1);

  const bool sip002 = address != nullptr && address->host && !address->host->empty() && address->written_port &&
                      *address->written_port != 0;
  bool escaped_host = false;
  auto endpoint = sip002 ? read_sip002(*address) : read_legacy(link);
  const bool from_url = sip002 && endpoint;
  if (!endpoint) endpoint = read_unescaped(link, escaped_host);
  if (!endpoint) return no_server();
  Result<std::string> host =
      from_url ? url_server_host(link, *address) : link_server_host(endpoint->host, escaped_host);
  if (!host) return link_refused(std::move(host).error().message);
  endpoint->host = std::move(*host);

  // Keys in byte order, so that each insert appends.
  Object outbound;
  outbound.reserve(10);
  outbound.set("_raw_link", Value(link));
  outbound.set("method", Value(std::move(endpoint->method)));
  outbound.set("password", Value(std::move(endpoint->password)));
  outbound.set("server", Value(endpoint->host));
  outbound.set("server_port", Value(static_cast<std::uint64_t>(endpoint->port)));
  outbound.set("type", Value("shadowsocks"));

  if (address != nullptr) {
    const QueryMap query = parse_link_query(address->query ? std::string_view(*address->query) : std::string_view());
    if (const std::string* value = query_value(query, "plugin"); value != nullptr && !value->empty()) {
      const std::string_view plugin = *value;
      const std::size_t semicolon = plugin.find(';');
      outbound.set("plugin", Value(plugin.substr(0, semicolon)));
      std::string_view options = semicolon == std::string_view::npos ? std::string_view() : plugin.substr(semicolon + 1);
      if (options.empty()) {
        if (const std::string* opts = query_value(query, "plugin-opts")) options = *opts;
      }
      if (!options.empty()) outbound.set("plugin_opts", Value(options));
    }
  }

  return make_link_server(position, check, "shadowsocks", std::move(*name), std::move(endpoint->host), endpoint->port,
                          std::move(outbound));
}

}  // namespace tovra::servers
