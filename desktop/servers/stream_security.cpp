#include "desktop/servers/stream_security.h"

#include <initializer_list>
#include <string>
#include <utility>

#include "common/json/reader.h"
#include "common/net/ip_address.h"
#include "common/text/text.h"

namespace tovra::servers {
namespace {

using json::Object;
using json::Value;

bool non_blank(const std::string* value) { return value != nullptr && !text::trim(*value).empty(); }

std::optional<Object> parse_json_object(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(parsed->as_object());
}

// "extra" may be an object's text, or a JSON string holding one.
std::optional<Object> parse_query_extra(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  if (parsed->is_object()) return std::move(parsed->as_object());
  if (parsed->is_string()) return parse_json_object(parsed->as_string());
  return std::nullopt;
}

Value string_array(const std::vector<std::string>& items) {
  json::Array out;
  out.reserve(items.size());
  for (const std::string& item : items) out.emplace_back(item);
  return Value(std::move(out));
}

Object& transport_object(Object& outbound) {
  Value* transport = outbound.find("transport");
  if (transport == nullptr || !transport->is_object()) transport = &outbound.set("transport", Value(Object{}));
  return transport->as_object();
}

std::string lower_trimmed(std::string_view s) { return text::ascii_lower(text::trim(s)); }

// An IP literal, bracketed IPv6 included ("[2001:db8::1]"): never a server name.
bool is_ip_host(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return net::is_ip_literal(host);
}

Object build_tls(const QueryMap& query, const std::string& security) {
  Object tls;
  tls.reserve(8);
  tls.set("enabled", Value(true));

  if (const std::string* name = first_query_value(query, {"sni", "serverName"})) {
    if (!name->empty()) tls.set("server_name", Value(*name));
  } else if (const std::string* host = query_value(query, "host");
             host != nullptr && !host->empty() && !is_ip_host(*host)) {
    tls.set("server_name", Value(*host));
  }

  if (const std::string* fp = first_query_value(query, {"fp", "fingerprint", "client-fingerprint", "client_fingerprint"});
      fp != nullptr && !fp->empty()) {
    tls.set("utls", Value(Object{{"enabled", Value(true)}, {"fingerprint", Value(*fp)}}));
  }

  if (security == "reality" || query.contains("pbk")) {
    const auto text_of = [&](std::string_view key) {
      const std::string* v = query_value(query, key);
      return Value(v != nullptr ? *v : std::string());
    };
    Object reality{{"enabled", Value(true)},
                   {"public_key", text_of("pbk")},
                   {"short_id", text_of("sid")},
                   {"spider_x", text_of("spx")}};
    if (const std::string* pqv = query_value(query, "pqv"); non_blank(pqv)) {
      reality.set("mldsa65_verify", Value(*pqv));
    }
    tls.set("reality", Value(std::move(reality)));
  }

  if (const std::string* insecure = first_query_value(query, {"allowInsecure", "insecure", "skip-cert-verify"})) {
    const std::string_view word = text::trim(*insecure);
    if (word == "1" || word == "yes" || word == "true") tls.set("insecure", Value(true));
  }

  if (const std::string* v = query_value(query, "pcs"); non_blank(v)) tls.set("pinned_peer_cert_sha256", Value(*v));
  if (const std::string* v = query_value(query, "vcn"); non_blank(v)) tls.set("verify_peer_cert_by_name", Value(*v));
  if (const std::string* v = query_value(query, "ech"); non_blank(v)) tls.set("ech_config_list", Value(*v));

  if (const std::string* alpn = query_value(query, "alpn")) {
    const std::vector<std::string> items = split_comma_list(*alpn);
    if (!items.empty()) tls.set("alpn", string_array(items));
  }
  return tls;
}

bool tls_requested(const Object& outbound, const QueryMap& query, const std::string& security) {
  // "xtls" is the TLS of older links; their obsolete flows are refused
  // elsewhere, and without one the server speaks plain TLS.
  if (security == "tls" || security == "reality" || security == "xtls") return true;
  // An explicit "none" wins over any TLS key the link also carries.
  if (security == "none") return false;
  if (security.empty()) {
    const Value* type = outbound.find("type");
    if (type != nullptr && type->is_string() && type->as_string() == "trojan") return true;
  }
  for (const std::string_view key : {"sni", "fp", "pcs", "vcn", "ech", "pqv"}) {
    if (query.contains(key)) return true;
  }
  return false;
}

}  // namespace

const std::string* query_value(const QueryMap& query, std::string_view key) {
  const auto it = query.find(key);
  return it == query.end() ? nullptr : &it->second;
}

const std::string* first_query_value(const QueryMap& query, std::initializer_list<std::string_view> keys) {
  for (const std::string_view key : keys) {
    if (const auto it = query.find(key); it != query.end()) return &it->second;
  }
  return nullptr;
}

void apply_stream_security(Object& outbound, const QueryMap& query) {
  const std::string* security_value = query_value(query, "security");
  const std::string security = security_value != nullptr ? lower_trimmed(*security_value) : std::string();
  if (tls_requested(outbound, query, security)) {
    outbound.set("tls", Value(build_tls(query, security)));
  }

  const std::string* network_value = first_query_value(query, {"type", "network"});
  const std::string_view network = network_value != nullptr ? std::string_view(*network_value) : "tcp";
  const bool grpc = text::iequals_ascii(text::trim(network), "grpc");
  const std::string* path_value = grpc ? first_query_value(query, {"serviceName", "service_name", "service-name", "path"})
                                       : query_value(query, "path");
  const std::string* host_value = query_value(query, "host");
  const std::string* header_value = query_value(query, "headerType");
  const auto view_of = [](const std::string* v) { return v != nullptr ? std::string_view(*v) : std::string_view(); };
  build_transport(outbound, network, view_of(host_value), view_of(path_value), view_of(header_value));

  if (grpc) {
    Object& transport = transport_object(outbound);
    if (const std::string* authority = query_value(query, "authority"); authority != nullptr && !authority->empty()) {
      transport.set("authority", Value(*authority));
    }
    if (const std::string* mode = query_value(query, "mode");
        mode != nullptr && mode->size() == 5 && text::iequals_ascii(*mode, "multi")) {
      transport.set("multi_mode", Value(true));
    }
  }

  if (is_xhttp_network(network)) {
    Object& transport = transport_object(outbound);
    if (const std::string* mode = query_value(query, "mode"); mode != nullptr && !mode->empty()) {
      transport.set("mode", Value(*mode));
    }
    if (const std::string* extra = query_value(query, "extra")) {
      if (auto object = parse_query_extra(*extra)) transport.set("extra", Value(std::move(*object)));
    }
    if (const std::string* headers = query_value(query, "headers")) {
      if (auto object = parse_json_object(*headers)) transport.set("headers", Value(std::move(*object)));
    }
  }
}

void build_transport(Object& outbound, std::string_view network, std::string_view host, std::string_view path,
                     std::string_view header_type) {
  const std::string name = lower_trimmed(network);
  const std::string_view default_path = path.empty() ? std::string_view("/") : path;
  const Value host_or_null = host.empty() ? Value(nullptr) : Value(host);

  Object transport;
  if (name.empty() || name == "tcp" || name == "raw") {
    const std::string header = lower_trimmed(header_type);
    if (header.empty() || header == "none") return;
    if (header != "http") {
      outbound.set("_unsupported_tcp_header", Value(header));
      return;
    }
    Object request;
    if (auto paths = split_comma_list(path); !paths.empty()) request.set("path", string_array(paths));
    if (auto hosts = split_comma_list(host); !hosts.empty()) {
      request.set("headers", Value(Object{{"Host", string_array(hosts)}}));
    }
    transport.set("type", Value("tcp"));
    transport.set("header", Value(Object{{"type", Value("http")}, {"request", Value(std::move(request))}}));
  } else if (name == "ws" || name == "websocket") {
    transport.set("type", Value("ws"));
    transport.set("path", Value(default_path));
    transport.set("headers", Value(host.empty() ? Object{} : Object{{"Host", Value(host)}}));
  } else if (name == "h2" || name == "http" || name == "http2") {
    transport.set("type", Value("http"));
    if (!path.empty()) transport.set("path", Value(path));
    if (!host.empty()) transport.set("host", Value(json::Array{Value(host)}));
  } else if (name == "grpc") {
    transport.set("type", Value("grpc"));
    transport.set("service_name", Value(path));
  } else if (name == "kcp" || name == "mkcp") {
    transport.set("type", Value("kcp"));
    if (!header_type.empty()) transport.set("header", Value(Object{{"type", Value(header_type)}}));
    if (!path.empty()) transport.set("seed", Value(path));
  } else if (name == "quic") {
    transport.set("type", Value("quic"));
    if (!header_type.empty()) transport.set("header", Value(Object{{"type", Value(header_type)}}));
  } else if (is_xhttp_network(name)) {
    transport.set("type", Value("xhttp"));
    transport.set("path", Value(default_path));
    transport.set("host", host_or_null);
  } else if (name == "httpupgrade" || name == "http-upgrade" || name == "http_upgrade") {
    transport.set("type", Value("httpupgrade"));
    transport.set("path", Value(default_path));
    transport.set("host", host_or_null);
  } else {
    outbound.set("_unsupported_transport", Value(name));
    return;
  }
  outbound.set("transport", Value(std::move(transport)));
}

bool is_xhttp_network(std::string_view name) {
  const std::string word = lower_trimmed(name);
  return word == "xhttp" || word == "x-http" || word == "splithttp" || word == "split-http";
}

std::optional<Object> parse_transport_extra(const Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_object()) return value->as_object();
  if (value->is_string()) return parse_json_object(value->as_string());
  return std::nullopt;
}

std::string normalize_transport_name(std::string_view name) {
  std::string_view word = text::trim(name);
  while (!word.empty() && word.back() == '/') word.remove_suffix(1);
  std::string lowered = text::ascii_lower(word);
  if (lowered.empty() || lowered == "0" || lowered == "none" || lowered == "null" || lowered == "false") return {};
  if (lowered == "http2") return "h2";
  if (lowered == "x-http" || lowered == "splithttp" || lowered == "split-http") return "xhttp";
  if (lowered == "websocket") return "ws";
  if (lowered == "http-upgrade" || lowered == "http_upgrade") return "httpupgrade";
  return lowered;
}

std::vector<std::string> split_comma_list(std::string_view text) {
  std::vector<std::string> items;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = text::trim(text.substr(0, comma));
    if (!piece.empty()) items.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return items;
}

}  // namespace tovra::servers
