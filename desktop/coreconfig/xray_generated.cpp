// The generated road of the Xray builder: one proxy outbound for VLESS, VMess
// or Trojan from the server's sing-box-style outbound, plus direct and block.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/text/text.h"
#include "desktop/coreconfig/messages.h"
#include "desktop/coreconfig/outbound_sanitize.h"
#include "desktop/coreconfig/utls_fingerprint.h"
#include "desktop/coreconfig/xray_roads.h"
#include "desktop/servers/runnable_check.h"
#include "desktop/servers/stream_security.h"
#include "desktop/state/records/engine_choice.h"

namespace tovra::coreconfig::xray {
namespace {

using json::Array;
using json::Object;
using json::Value;

// Takes null so that lookups can be chained, as in `string_member(tls.get("utls"),
// "fingerprint")`, without a test of the middle step.
const std::string* string_member(const Value* object, std::string_view key) {
  return object != nullptr ? object->get_string(key) : nullptr;
}

// A member that is a non-negative integer (the reader holds those unsigned).
std::optional<std::uint64_t> unsigned_member(const Value* object, std::string_view key) {
  const Value* v = object != nullptr ? object->get(key) : nullptr;
  // A negative number, a fraction or a string such as "443" counts as absent, so the caller's
  // default applies.
  if (v == nullptr || v->kind() != json::Kind::Unsigned) return std::nullopt;
  return v->as_unsigned();
}

// Only a JSON true switches something on; 1 and "true" count as off.
bool is_true(const Value* v) { return v != nullptr && v->is_bool() && v->as_bool(); }

bool has_content(const std::string* s) { return s != nullptr && !text::trim(*s).empty(); }

// Builds the outbound's "settings": VLESS and VMess nest the user under "vnext", Trojan puts its
// password straight into a "servers" entry. The comparisons are exact, so `protocol` must arrive
// trimmed and in lower case.
Result<Object> protocol_settings(std::string_view protocol, const Value& raw, const std::string& address,
                                 std::uint16_t port) {
  const std::string* uuid = raw.get_string("uuid");
  if (protocol == "vless" || protocol == "vmess") {
    const bool vless = protocol == "vless";
    if (!has_content(uuid)) return fail(std::string(vless ? msg::kVlessUuidMissing : msg::kVmessUuidMissing));
    Object user{{"id", *uuid}};
    if (vless) {
      const std::string* encryption = raw.get_string("encryption");
      // The pinned Xray refuses a VLESS user without "encryption", so a missing one is written out
      // as "none".
      user.set("encryption", encryption != nullptr ? *encryption : std::string("none"));
      const std::string* flow = raw.get_string("flow");
      if (flow != nullptr && !flow->empty()) user.set("flow", *flow);
    } else {
      user.set("alterId", unsigned_member(&raw, "alter_id").value_or(0));
      const std::string* security = raw.get_string("security");
      // For VMess, "security" is the cipher of the user, not the TLS or REALITY choice that
      // stream_settings writes under the same name. "auto" leaves the cipher to Xray.
      user.set("security", security != nullptr ? *security : std::string("auto"));
    }
    Object server{{"address", address}, {"port", static_cast<unsigned>(port)}, {"users", Array{std::move(user)}}};
    return Object{{"vnext", Array{std::move(server)}}};
  }
  if (protocol == "trojan") {
    const std::string* password = raw.get_string("password");
    Object server{{"address", address},
                  {"port", static_cast<unsigned>(port)},
                  {"password", password != nullptr ? *password : std::string()}};
    return Object{{"servers", Array{std::move(server)}}};
  }
  return fail(msg::xray_protocol_not_supported(protocol));
}

// ws and httpupgrade: the Host header moves out of the header map into "host"
// (a non-blank transport "host" wins over it).
void add_host_and_headers(Object& settings, const Value& t) {
  Object headers;
  if (const Value* h = t.get("headers"); h != nullptr && h->is_object()) headers = h->as_object();
  std::optional<std::string> header_host;
  std::optional<std::string> host_key;
  for (const json::Member& m : headers) {
    if (text::iequals_ascii(m.key, "host")) {
      if (m.value.is_string()) header_host = m.value.as_string();
      // The key is kept as spelled, for the exact erase after the loop; erasing here would change
      // the container being walked. With {"HOST": "a", "X-A": "1"} and no transport "host", the
      // result is "host": "a" and headers {"X-A": "1"}. A Host that is not a string is still
      // removed but supplies no value.
      host_key = m.key;
      break;
    }
  }
  if (host_key) headers.erase(*host_key);
  if (const std::string* host = t.get_string("host"); has_content(host)) {
    settings.set("host", std::string(text::trim(*host)));
  } else if (header_host) {
    settings.set("host", std::move(*header_host));
  }
  if (!headers.empty()) settings.set("headers", std::move(headers));
}

std::string path_or_root(const Value& t) {
  const std::string* path = t.get_string("path");
  return path != nullptr ? *path : std::string("/");
}

// Xray refuses a "Host" among the XHTTP headers: the host has its own key.
void drop_host_header(Value& headers) {
  if (!headers.is_object()) return;
  headers.as_object().erase_if([](std::string_view key) { return text::iequals_ascii(key, "host"); });
}

// Path, host and mode stay at the top level, while the headers end up in one place only: inside
// "extra" when there is one, else beside the path.
Result<Object> xhttp_settings(const Value& t) {
  Object settings{{"path", path_or_root(t)}};
  if (const std::string* host = t.get_string("host"); host != nullptr && !host->empty()) settings.set("host", *host);
  const std::string* mode = t.get_string("mode");
  if (mode != nullptr && !mode->empty()) settings.set("mode", *mode);
  std::optional<Value> headers;
  if (const Value* h = t.get("headers"); h != nullptr && h->is_object()) headers = *h;
  if (headers) drop_host_header(*headers);
  if (std::optional<Object> extra = servers::parse_transport_extra(t.get("extra"))) {
    // "stream-one" carries both directions in a single request, which leaves no separate download
    // for "downloadSettings" to describe. The pair is refused here, with a message of its own.
    if (mode != nullptr && text::iequals_ascii(text::trim(*mode), "stream-one") && extra->contains("downloadSettings")) {
      return fail(std::string(msg::kXhttpStreamOneWithDownload));
    }
    if (Value* own = extra->find("headers")) drop_host_header(*own);
    // When "extra" is present, Xray takes only host, path and mode from outside it, so headers
    // left there would be lost. Headers that "extra" brings itself win as a whole; the two sets
    // are not merged.
    if (headers && !extra->contains("headers")) extra->set("headers", std::move(*headers));
    settings.set("extra", std::move(*extra));
  } else if (headers) {
    settings.set("headers", std::move(*headers));
  }
  return settings;
}

// Source key in the transport, then the key Xray reads.
constexpr std::pair<std::string_view, std::string_view> kGrpcKeys[] = {
    {"authority", "authority"},
    {"multi_mode", "multiMode"},
    {"idle_timeout", "idle_timeout"},
    {"health_check_timeout", "health_check_timeout"},
    {"permit_without_stream", "permit_without_stream"},
    {"initial_windows_size", "initial_windows_size"},
    {"user_agent", "user_agent"},
};

// Any network but the default "tcp" comes from a transport object.
Status add_transport(Object& stream, const std::string& network, const Value& t) {
  // `stream` already carries the network name from stream_settings, so a branch sets it again only
  // where Xray's name may differ: "websocket" becomes "ws", and "tcp" with a header becomes "raw".
  // A network without a branch, plain "tcp" among them, keeps its name and gets no settings.
  if (network == "ws" || network == "websocket") {
    stream.set("network", "ws");
    Object ws{{"path", path_or_root(t)}};
    add_host_and_headers(ws, t);
    if (auto period = unsigned_member(&t, "heartbeat_period")) ws.set("heartbeatPeriod", *period);
    stream.set("wsSettings", std::move(ws));
  } else if (network == "httpupgrade") {
    Object upgrade{{"path", path_or_root(t)}};
    add_host_and_headers(upgrade, t);
    stream.set("httpupgradeSettings", std::move(upgrade));
  } else if ((network == "tcp" || network == "raw") && t.is_object() && t.as_object().contains("header")) {
    stream.set("network", "raw");
    stream.set("rawSettings", Object{{"header", *t.get("header")}});
  } else if (network == "grpc") {
    const std::string* service = t.get_string("service_name");
    Object grpc{{"serviceName", service != nullptr ? *service : std::string()}};
    for (const auto& [from, to] : kGrpcKeys) {
      // Values are copied with their JSON type and absent keys are not written, so Xray's own
      // defaults hold for them: "multi_mode": true becomes "multiMode": true.
      if (const Value* v = t.get(from)) grpc.set(std::string(to), *v);
    }
    stream.set("grpcSettings", std::move(grpc));
  } else if (network == "xhttp") {
    TOVRA_ASSIGN(Object xhttp, xhttp_settings(t));
    stream.set("xhttpSettings", std::move(xhttp));
  }
  return ok();
}

// Expects the caller to have found REALITY enabled. Unlike in tls_settings, a fingerprint is
// written even when the server names none: utls_fingerprint_for_core then gets an empty string and
// its answer is used.
Object reality_settings(const Value& tls, const Value& reality) {
  const std::string* server_name = tls.get_string("server_name");
  const std::string* fingerprint = string_member(tls.get("utls"), "fingerprint");
  const std::string* public_key = reality.get_string("public_key");
  const std::string* short_id = reality.get_string("short_id");
  Object settings{{"serverName", server_name != nullptr ? *server_name : std::string()},
                  {"fingerprint", utls_fingerprint_for_core(fingerprint != nullptr ? *fingerprint : "")},
                  {"publicKey", public_key != nullptr ? *public_key : std::string()},
                  {"shortId", short_id != nullptr ? *short_id : std::string()}};
  if (auto spider = state::get_reality_spider_x(reality)) settings.set("spiderX", std::move(*spider));
  if (const std::string* v = reality.get_string("mldsa65_verify"); v != nullptr && !v->empty()) {
    settings.set("mldsa65Verify", *v);
  }
  return settings;
}

// The pinned Xray refuses "allowInsecure": true outright (the key was retired
// in favour of certificate pinning), so none is written: the certificate is
// verified, against the pin when one is given, else against the system roots.
Object tls_settings(const Value& tls) {
  const std::string* server_name = tls.get_string("server_name");
  Object settings{{"serverName", server_name != nullptr ? *server_name : std::string()}};
  if (const Value* alpn = tls.get("alpn"); alpn != nullptr && alpn->is_array()) settings.set("alpn", *alpn);
  if (const std::string* fp = string_member(tls.get("utls"), "fingerprint"); has_content(fp)) {
    settings.set("fingerprint", utls_fingerprint_for_core(*fp));
  }
  constexpr std::pair<std::string_view, std::string_view> kVerification[] = {
      {"pinned_peer_cert_sha256", "pinnedPeerCertSha256"},
      {"verify_peer_cert_by_name", "verifyPeerCertByName"},
      {"ech_config_list", "echConfigList"},
  };
  for (const auto& [from, to] : kVerification) {
    // An empty value counts as not given. The ECH list has passed the base64 check in
    // stream_settings by the time it is copied here.
    if (const std::string* v = tls.get_string(from); v != nullptr && !v->empty()) settings.set(std::string(to), *v);
  }
  return settings;
}

Result<Object> stream_settings(const Value& raw) {
  Value t = Object{};
  if (const Value* transport = raw.get("transport")) t = *transport;
  std::string network = "tcp";
  if (const std::string* type = string_member(&t, "type")) network = text::ascii_lower(*type);
  if (servers::is_xhttp_network(network)) network = "xhttp";

  const Value* tls = raw.get("tls");
  // A "tls" that is not an object is treated as missing, so the pointer can be used as an object
  // from here on.
  if (tls != nullptr && !tls->is_object()) tls = nullptr;
  const Value* reality = tls != nullptr ? tls->get("reality") : nullptr;
  const bool reality_on = reality != nullptr && reality->is_object() && is_true(reality->get("enabled"));
  const bool tls_on = tls != nullptr && is_true(tls->get("enabled"));

  // REALITY wins over plain TLS and depends on its own "enabled" alone: with both flags true the
  // result is "reality", and only "realitySettings" is written below.
  Object stream{{"network", network}, {"security", reality_on ? "reality" : tls_on ? "tls" : "none"}};
  TOVRA_TRY(add_transport(stream, network, t));
  if (reality_on) {
    stream.set("realitySettings", reality_settings(*tls, *reality));
  } else if (tls_on) {
    const std::string* ech = tls->get_string("ech_config_list");
    // The other form of this value names a DNS server, which Xray would query straight from this
    // machine. Only the TLS branch checks it, because only tls_settings writes the list.
    if (ech != nullptr && !ech->empty() && !servers::is_base64_ech_config_list(*ech)) {
      return fail(std::string(msg::kXrayEchConfigListNotBase64));
    }
    stream.set("tlsSettings", tls_settings(*tls));
  }
  return stream;
}

}  // namespace

Result<Value> build_generated_config(const state::TovraServer& server, const Value& raw, Value socks_inbound) {
  const std::string* type = raw.get_string("type");
  // The type in `raw` goes before the one in the server record. Trimming and lower-casing turn "
  // VLESS" into "vless", the form that protocol_settings compares and Xray receives.
  const std::string protocol = text::ascii_lower(text::trim(type != nullptr ? *type : server.protocol));
  const std::string* raw_address = raw.get_string("server");
  const std::string address(text::trim(raw_address != nullptr ? *raw_address : server.address));
  // A port above 65535 names no port; it is refused like port 0.
  const std::uint64_t port = unsigned_member(&raw, "server_port").value_or(server.port);
  // Tested while still 64 bits wide: cast first, 65979 would wrap to 443 and pass. The casts below
  // rely on this range.
  if (address.empty() || port == 0 || port > 65535) return fail(std::string(msg::kXrayServerAddressInvalid));

  TOVRA_ASSIGN(Object settings, protocol_settings(protocol, raw, address, static_cast<std::uint16_t>(port)));
  TOVRA_ASSIGN(Object stream, stream_settings(raw));
  Object proxy{{"tag", "proxy"},
               {"protocol", protocol},
               {"settings", std::move(settings)},
               {"streamSettings", std::move(stream)}};
  // The transport's extras come from the link as written.
  Value proxy_value(std::move(proxy));
  // Runs once settings and stream are both in place, so that values copied unchanged, such as
  // "extra" and the gRPC keys, are covered too.
  strip_host_acting_keys(proxy_value);
  // The order matters: Xray sends traffic that no rule matches to the first outbound, and no rule
  // here names "proxy".
  Array outbounds{std::move(proxy_value), Object{{"tag", "direct"}, {"protocol", "freedom"}},
                  Object{{"tag", "block"}, {"protocol", "blackhole"}}};
  // The rule names no inbound, so it holds for the SOCKS listener and the VLESS hop alike, and
  // add_vless_hop has nothing to extend.
  Object bittorrent{{"type", "field"}, {"protocol", Array{"bittorrent"}}, {"outboundTag", "block"}};
  Object routing{{"domainStrategy", "IPIfNonMatch"}, {"rules", Array{std::move(bittorrent)}}};
  // add_vless_hop looks up "inbounds" in this object and appends to it without a test, so the key
  // must stay an array.
  return Value(Object{{"log", fixed_log()},
                      {"inbounds", Array{std::move(socks_inbound)}},
                      {"outbounds", std::move(outbounds)},
                      {"routing", std::move(routing)}});
}

}  // namespace tovra::coreconfig::xray
