#include "desktop/servers/vmess_ss_links.h"

#include <limits>
#include <string>
#include <utility>

#include "common/json/reader.h"
#include "common/text/text.h"
#include "common/url/url.h"
#include "desktop/servers/link_decoding.h"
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

// ss://user-info@host:port with the user-info in base64 or as user name and
// password.
std::optional<SsEndpoint> read_sip002(const url::Url& address) {
  std::string info = percent_decode(address.username).value_or(address.username);
  if (auto decoded = decode_utf8_base64(info)) info = std::move(*decoded);
  SsEndpoint endpoint;
  if (const std::size_t colon = info.find(':'); colon != std::string::npos) {
    endpoint.method = info.substr(0, colon);
    endpoint.password = info.substr(colon + 1);
  } else if (!address.password.empty()) {
    endpoint.method = std::move(info);
    endpoint.password = percent_decode(address.password).value_or(address.password);
  }
  if (endpoint.method.empty()) return std::nullopt;
  endpoint.host = *address.host;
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

}  // namespace

std::optional<TovraServer> parse_vmess_link(std::string_view link, std::uint64_t position) {
  const std::string_view body = text::trim(strip_prefixes(link, "vmess://"));
  const auto decoded = decode_utf8_base64(body);
  if (!decoded) return std::nullopt;
  auto parsed = json::parse(*decoded);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Value& root = *parsed;
  const std::string* add = root.get_string("add");
  if (add == nullptr) return std::nullopt;
  const auto port = number_member(root, "port", 65535);
  if (!port) return std::nullopt;

  const std::string* ps = root.get_string("ps");
  std::string name = ps != nullptr ? *ps : "VMess #" + std::to_string(position + 1);

  // Keys mostly in byte order, so that most inserts append.
  Object outbound;
  outbound.reserve(12);
  outbound.set("_raw_link", Value(link));
  outbound.set("security", Value("auto"));
  outbound.set("server", Value(*add));
  outbound.set("server_port", Value(*port));
  outbound.set("tag", Value(name));
  outbound.set("type", Value("vmess"));
  outbound.set("uuid", Value(text_member(root, "id")));
  if (auto alter_id = number_member(root, "aid", std::numeric_limits<std::uint64_t>::max())) {
    outbound.set("alter_id", Value(*alter_id));
  }
  if (const std::string_view tls = text_member(root, "tls"); tls == "tls" || tls == "reality") {
    outbound.set("tls", Value(Object{{"enabled", Value(true)}, {"server_name", Value(text_member(root, "sni"))}}));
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

  return make_link_server(position, "vmess", std::move(name), *add, static_cast<std::uint16_t>(*port),
                          std::move(outbound));
}

std::optional<TovraServer> parse_shadowsocks_link(std::string_view link, std::uint64_t position) {
  const auto parsed = url::parse(link);
  const url::Url* address = parsed ? &*parsed : nullptr;

  std::optional<std::string> name;
  if (address != nullptr && address->fragment) name = percent_decode(*address->fragment);
  if (!name) name = "Shadowsocks #" + std::to_string(position + 1);

  const bool sip002 = address != nullptr && address->host && !address->host->empty() && address->written_port &&
                      *address->written_port != 0;
  auto endpoint = sip002 ? read_sip002(*address) : read_legacy(link);
  if (!endpoint) return std::nullopt;

  // Keys in byte order, so that each insert appends.
  Object outbound;
  outbound.reserve(10);
  outbound.set("_raw_link", Value(link));
  outbound.set("method", Value(std::move(endpoint->method)));
  outbound.set("password", Value(std::move(endpoint->password)));
  outbound.set("server", Value(endpoint->host));
  outbound.set("server_port", Value(static_cast<std::uint64_t>(endpoint->port)));
  outbound.set("tag", Value(*name));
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

  return make_link_server(position, "shadowsocks", std::move(*name), std::move(endpoint->host), endpoint->port,
                          std::move(outbound));
}

}  // namespace tovra::servers
