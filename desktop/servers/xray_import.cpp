// Servers of an Xray configuration: each proxy outbound in sing-box form,
// keeping the parts of the document the Xray builder needs.

#include "desktop/servers/xray_import.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/text/text.h"
#include "desktop/servers/config_import.h"
#include "desktop/servers/config_server.h"
#include "desktop/servers/stream_security.h"

namespace tovra::servers {

using json::Object;
using json::Value;

namespace {

const Value kEmptyObject = Value(Object{});

const Value& object_member(const Value& v, std::string_view key) {
  const Value* m = v.get(key);
  return m != nullptr && m->is_object() ? *m : kEmptyObject;
}

std::string text_or(const Value& v, std::string_view key, std::string_view fallback) {
  const std::string* t = v.get_string(key);
  return t != nullptr ? *t : std::string(fallback);
}

// Copies a string member that has at least one byte.
void copy_nonempty(Object& to, std::string key, const Value& from, std::string_view from_key) {
  const std::string* t = from.get_string(from_key);
  if (t != nullptr && !t->empty()) to.set(std::move(key), Value(*t));
}

const Value* first_object(const Value& v, std::string_view key) {
  const Value* list = v.get(key);
  if (list == nullptr || !list->is_array() || list->as_array().empty()) return nullptr;
  const Value& first = list->as_array().front();
  return first.is_object() ? &first : nullptr;
}

// A port beyond 16 bits is refused rather than cut down to another port; a
// missing or unusable one is 443.
std::optional<std::uint16_t> port_of(const Value& v) {
  const Value* p = v.get("port");
  if (p == nullptr || p->kind() != json::Kind::Unsigned) return 443;
  if (p->as_unsigned() > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(p->as_unsigned());
}

void add_tls(Object& raw, const Value& stream) {
  const std::string* security = stream.get_string("security");
  if (security == nullptr || (*security != "tls" && *security != "reality")) return;
  const bool reality = *security == "reality";
  const Value& settings = object_member(stream, reality ? "realitySettings" : "tlsSettings");
  Object tls{{"enabled", Value(true)}};
  copy_nonempty(tls, "server_name", settings, "serverName");
  if (const std::string* fp = settings.get_string("fingerprint"); fp != nullptr && !fp->empty()) {
    tls.set("utls", Value(Object{{"enabled", Value(true)}, {"fingerprint", Value(*fp)}}));
  }
  if (reality) {
    Object r{{"enabled", Value(true)},
             {"public_key", Value(text_or(settings, "publicKey", ""))},
             {"short_id", Value(text_or(settings, "shortId", ""))}};
    copy_nonempty(r, "spider_x", settings, "spiderX");
    copy_nonempty(r, "mldsa65_verify", settings, "mldsa65Verify");
    tls.set("reality", Value(std::move(r)));
  } else {
    copy_nonempty(tls, "pinned_peer_cert_sha256", settings, "pinnedPeerCertSha256");
    copy_nonempty(tls, "verify_peer_cert_by_name", settings, "verifyPeerCertByName");
    copy_nonempty(tls, "ech_config_list", settings, "echConfigList");
  }
  raw.set("tls", Value(std::move(tls)));
}

Object* transport_of(Object& raw) {
  Value* t = raw.find("transport");
  return t != nullptr && t->is_object() ? &t->as_object() : nullptr;
}

void copy_headers(Object& raw, const Value& settings) {
  const Value* headers = settings.get("headers");
  Object* t = transport_of(raw);
  if (t != nullptr && headers != nullptr && headers->is_object()) t->set("headers", *headers);
}

void add_transport(Object& raw, const Value& stream) {
  std::string network = "tcp";
  if (const std::string* method = stream.get_string("method")) {
    network = *method;
  } else if (const std::string* net = stream.get_string("network")) {
    network = *net;
  }

  if (network.empty() || network == "tcp" || network == "raw") {
    const Value* header = stream.get("tcpSettings") ? stream.get("tcpSettings")->get("header") : nullptr;
    if (header == nullptr || !header->is_object()) {
      header = stream.get("rawSettings") ? stream.get("rawSettings")->get("header") : nullptr;
    }
    if (header == nullptr || !header->is_object()) return;
    const std::string* type = header->get_string("type");
    if (type != nullptr && text::iequals_ascii(*type, "http")) {
      raw.set("transport", Value(Object{{"type", Value("tcp")}, {"header", *header}}));
    }
  } else if (network == "ws" || network == "websocket") {
    const Value& w = object_member(stream, "wsSettings");
    const Value& headers = object_member(w, "headers");
    std::string host = text_or(w, "host", text_or(headers, "Host", text_or(headers, "host", "")));
    build_transport(raw, "ws", host, text_or(w, "path", "/"), "");
    copy_headers(raw, w);
    const Value* heartbeat = w.get("heartbeatPeriod");
    if (Object* t = transport_of(raw); t != nullptr && heartbeat != nullptr && heartbeat->kind() == json::Kind::Unsigned) {
      t->set("heartbeat_period", *heartbeat);
    }
  } else if (network == "grpc") {
    const Value& g = object_member(stream, "grpcSettings");
    build_transport(raw, "grpc", "", text_or(g, "serviceName", ""), "");
    static constexpr std::pair<std::string_view, std::string_view> kCopied[] = {
        {"authority", "authority"},
        {"multiMode", "multi_mode"},
        {"idle_timeout", "idle_timeout"},
        {"health_check_timeout", "health_check_timeout"},
        {"permit_without_stream", "permit_without_stream"},
        {"initial_windows_size", "initial_windows_size"},
        {"user_agent", "user_agent"},
    };
    if (Object* t = transport_of(raw)) {
      for (const auto& [from, to] : kCopied) {
        if (const Value* v = g.get(from)) t->set(std::string(to), *v);
      }
    }
  } else if (network == "xhttp" || network == "x-http" || network == "splithttp" || network == "split-http") {
    const Value* settings = stream.get("xhttpSettings");
    if (settings == nullptr || !settings->is_object()) settings = &object_member(stream, "splithttpSettings");
    const Value& x = *settings;
    build_transport(raw, "xhttp", text_or(x, "host", ""), text_or(x, "path", "/"), "");
    Object* t = transport_of(raw);
    if (t == nullptr) return;
    copy_nonempty(*t, "mode", x, "mode");
    copy_headers(raw, x);
    if (auto extra = parse_transport_extra(x.get("extra"))) t->set("extra", Value(std::move(*extra)));
  } else if (network == "httpupgrade") {
    const Value& x = object_member(stream, "httpupgradeSettings");
    build_transport(raw, "httpupgrade", text_or(x, "host", ""), text_or(x, "path", "/"), "");
    copy_headers(raw, x);
  }
}

std::string_view default_name(std::string_view protocol) {
  if (protocol == "shadowsocks") return "Shadowsocks";
  if (protocol == "trojan") return "Trojan";
  if (protocol == "vmess") return "VMess";
  return "VLESS";
}

// The document's parts that the Xray builder reuses, built once per document.
Value xray_root(const Value& doc) {
  static constexpr std::string_view kKept[] = {"outbounds", "dns",     "stats",       "policy",          "transport",
                                               "reverse",   "fakedns", "observatory", "burstObservatory"};
  Object root;
  for (std::string_view key : kKept) {
    if (const Value* v = doc.get(key)) root.set(std::string(key), *v);
  }
  if (const Value* routing = doc.get("routing")) {
    root.set("routing", *routing);
  } else if (const Value* route = doc.get("route")) {
    root.set("routing", *route);
  }
  return Value(std::move(root));
}

}  // namespace

std::optional<XrayOutboundServer> outbound_to_server(const Value& outbound, std::string_view protocol,
                                                     std::uint64_t index) {
  XrayOutboundServer out;
  const std::string* tag = outbound.get_string("tag");
  out.name = tag != nullptr ? *tag : std::string(default_name(protocol));
  out.raw.set("type", Value(protocol));
  out.raw.set("tag", Value(out.name));
  const Value& settings = object_member(outbound, "settings");

  if (protocol == "shadowsocks" || protocol == "trojan") {
    const Value* e = first_object(settings, "servers");
    if (e == nullptr) return std::nullopt;
    const std::string* address = e->get_string("address");
    if (address == nullptr) address = e->get_string("server");
    if (address == nullptr) return std::nullopt;
    const auto port = port_of(*e);
    if (!port) return std::nullopt;
    out.address = *address;
    out.port = *port;
    out.raw.set("password", Value(text_or(*e, "password", "")));
    if (protocol == "shadowsocks") out.raw.set("method", Value(text_or(*e, "method", "2022-blake3-aes-128-gcm")));
  } else {
    const Value* v = first_object(settings, "vnext");
    if (v == nullptr || v->get_string("address") == nullptr) return std::nullopt;
    const auto port = port_of(*v);
    if (!port) return std::nullopt;
    out.address = *v->get_string("address");
    out.port = *port;
    const Value* users = v->get("users");
    const Value& user = users != nullptr && users->is_array() && !users->as_array().empty()
                            ? users->as_array().front()
                            : kEmptyObject;
    out.raw.set("uuid", Value(text_or(user, "id", "")));
    if (protocol == "vmess") out.raw.set("security", Value(text_or(user, "security", "auto")));
    if (protocol == "vless") copy_nonempty(out.raw, "flow", user, "flow");
  }
  out.raw.set("server", Value(out.address));
  out.raw.set("server_port", Value(static_cast<std::uint64_t>(out.port)));

  const Value& stream = object_member(outbound, "streamSettings");
  add_tls(out.raw, stream);
  add_transport(out.raw, stream);
  out.raw.set("_xray_outbound_index", Value(index));
  return out;
}

std::vector<TovraServer> import_xray_config(const Value& doc) {
  std::vector<TovraServer> servers;
  if (!doc.is_object()) return servers;
  const Value* outbounds = doc.get("outbounds");
  if (outbounds == nullptr || !outbounds->is_array()) return servers;

  struct Found {
    std::size_t index;  // in "outbounds"
    std::string protocol;
    bool tagged;
    XrayOutboundServer part;
  };
  std::vector<Found> found;
  const json::Array& list = outbounds->as_array();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Value& candidate = list[i];
    const std::string* word = candidate.get_string("protocol");
    if (word == nullptr) continue;
    std::string protocol = text::ascii_lower(*word);
    if (protocol != "vless" && protocol != "vmess" && protocol != "trojan" && protocol != "shadowsocks") continue;
    auto part = outbound_to_server(candidate, protocol, found.size());
    if (!part) continue;
    found.push_back({i, std::move(protocol), candidate.get_string("tag") != nullptr, std::move(*part)});
  }
  if (found.empty()) return servers;

  Value root = xray_root(doc);
  // The selected tag must name this outbound of the stored document, so an
  // outbound without a tag gets one no other outbound carries (else the
  // server would route through that other outbound).
  json::Array& stored = root.as_object().find("outbounds")->as_array();
  std::set<std::string> taken = document_tags({root.get("outbounds")});
  for (Found& f : found) {
    if (f.tagged || !stored[f.index].is_object()) continue;
    f.part.name = unique_tag(f.part.name, taken);
    f.part.raw.set("tag", Value(f.part.name));
    stored[f.index].as_object().set("tag", Value(f.part.name));
  }
  // The document's "routing" (else its "route") is the servers' provider route.
  const state::ProviderDocumentRef document =
      state::make_provider_document(state::ProviderDocumentKind::Xray, std::move(root));
  servers.reserve(found.size());
  for (Found& f : found) {
    f.part.raw.set("_xray_selected_tag", Value(f.part.name));
    Value raw(std::move(f.part.raw));
    name_provider_document(raw, document);
    TovraServer s = make_config_server(servers.size(), std::move(f.protocol), f.part.name, std::move(f.part.address),
                                       f.part.port, std::move(raw));
    attach_provider_document(s, document);
    servers.push_back(std::move(s));
  }
  return servers;
}

}  // namespace tovra::servers
