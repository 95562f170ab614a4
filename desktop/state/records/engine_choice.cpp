/*
 * Decides from a server's protocol and its parsed `raw` tree which engine carries the connection.
 * choose_connection_engine asks the AmneziaWG, Xray and Hysteria 2 tests in turn, and sing-box
 * alone is what remains when none holds. The Xray test is itself a chain of small checks on
 * REALITY, TLS and transport members, where one hit is enough. The probe-flag check stands apart:
 * it turns an importer's mark into a refusal text and picks no engine.
 */
#include "desktop/state/records/engine_choice.h"

#include <initializer_list>
#include <string>
#include <utility>

#include "common/text/text.h"
#include "desktop/state/records/messages.h"

namespace tovra::state {
namespace {

// The longest transport name quoted back to the user; anything longer or
// stranger may be an attacker's text and is left out of the message.
constexpr std::size_t kMaxQuotedTransport = 32;

// Accepts at most 32 ASCII letters, digits, underscores and hyphens; one space, line break or
// non-ASCII byte rejects the whole text.
bool is_quotable_token(std::string_view v) {
  if (v.size() > kMaxQuotedTransport) return false;
  for (char c : v) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-';
    if (!ok) return false;
  }
  return true;
}


// The value at a chain of object keys, or nullptr when any step is missing
// or not an object.
const json::Value* at_path(const json::Value& root, std::initializer_list<std::string_view> keys) {
  const json::Value* v = &root;
  for (std::string_view key : keys) {
    v = v->get(key);
    if (v == nullptr) return nullptr;
  }
  return v;
}

// The returned pointer refers into `root`, so it must not outlive that tree.
const std::string* string_at(const json::Value& root, std::initializer_list<std::string_view> keys) {
  const json::Value* v = at_path(root, keys);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

bool is_one_of(std::string_view value, std::initializer_list<std::string_view> options) {
  for (std::string_view o : options) {
    if (value == o) return true;
  }
  return false;
}

bool holds_any_key(const json::Value* object, std::initializer_list<std::string_view> keys) {
  if (object == nullptr || !object->is_object()) return false;
  for (std::string_view key : keys) {
    if (object->as_object().contains(key)) return true;
  }
  return false;
}

bool is_xhttp_text(const json::Value& v) { return v.is_string() && is_xhttp_network(v.as_string()); }

// REALITY with a spider X path is what sing-box cannot express for vless.
bool vless_reality_needs_xray(const TovraServer& server, const json::Value& root, const json::Object& raw) {
  // A server that carries its own sing-box root or document, or a non-empty detour, stays off Xray
  // as far as this check goes, whatever its REALITY members say.
  if (server.protocol != "vless" || raw.contains(kSingBoxRootKey) || raw.contains(kSingBoxDocumentKey)) return false;
  const json::Value* detour = raw.find("detour");
  if (detour != nullptr && detour->is_string() && !detour->as_string().empty()) return false;

  const std::string* type = string_at(root, {"transport", "type"});
  // A missing transport type counts as plain tcp, so a server without a transport block can still
  // qualify.
  const std::string_view t = type != nullptr ? std::string_view(*type) : std::string_view("tcp");
  if (!is_one_of(t, {"grpc", "tcp", "raw"})) return false;

  const json::Value* reality = at_path(root, {"tls", "reality"});
  if (reality == nullptr || !reality->is_object()) return false;
  const json::Value* enabled = reality->get("enabled");
  if (enabled == nullptr || !enabled->is_bool() || !enabled->as_bool()) return false;
  return get_reality_spider_x(*reality).has_value();
}

// A prefix match that ignores case: "HelloChrome_120" counts, "chrome" does not.
bool utls_hello_fingerprint(const TovraServer& server, const json::Value& root) {
  if (!is_one_of(server.protocol, {"vless", "vmess", "trojan"})) return false;
  const std::string* fp = string_at(root, {"tls", "utls", "fingerprint"});
  return fp != nullptr && fp->size() > 4 && text::starts_with_ascii_ci(*fp, "hello");
}

// The presence of a key decides here, not its value: even a null or empty member selects Xray.
bool tls_needs_xray(const json::Object& raw) {
  const json::Value* tls = raw.find("tls");
  if (holds_any_key(tls, {"pinned_peer_cert_sha256", "verify_peer_cert_by_name", "ech_config_list"})) return true;
  return tls != nullptr && holds_any_key(tls->get("reality"), {"mldsa65_verify"});
}

// A transport type alone can decide (kcp, mkcp), while tcp, raw and grpc also need an option that
// calls for Xray. XHTTP is not looked for here; needs_xray_engine asks for it separately.
bool transport_needs_xray(const json::Object& raw) {
  const json::Value* transport = raw.find("transport");
  if (transport == nullptr) return false;
  const std::string* type = transport->get_string("type");
  if (type == nullptr) return false;

  if (text::iequals_ascii(*type, "kcp") || text::iequals_ascii(*type, "mkcp")) return true;
  if (is_one_of(*type, {"tcp", "raw"})) {
    const std::string* header = string_at(*transport, {"header", "type"});
    if (header != nullptr && *header == "http") return true;
  }
  if (text::iequals_ascii(*type, "grpc")) {
    for (std::string_view key : {"authority", "health_check_timeout", "initial_windows_size", "user_agent"}) {
      const json::Value* v = transport->get(key);
      // Null and the empty string count as unset. A value of another kind counts as set, so an
      // `initial_windows_size` of 0 still selects Xray.
      if (v == nullptr || v->is_null()) continue;
      if (v->is_string() && v->as_string().empty()) continue;
      return true;
    }
    const json::Value* multi = transport->get("multi_mode");
    if (multi != nullptr && multi->is_bool() && multi->as_bool()) return true;
  }
  return false;
}

}  // namespace

bool is_awg_engine_server(const TovraServer& server, const json::Value& raw) {
  if (text::iequals_ascii(server.protocol, "amneziawg")) return true;
  const std::string* type = raw.get_string("type");
  return type != nullptr && text::iequals_ascii(*type, "amneziawg");
}

// The order of the checks does not change the answer, since each can only say yes. The last one
// settles it: with no hit before, a top-level `network` string decides alone. A `raw` that is not
// an object never needs Xray.
bool needs_xray_engine(const TovraServer& server, const json::Value& root) {
  if (!root.is_object()) return false;
  const json::Object& raw = root.as_object();

  if (raw.contains(kXrayRootKey) || raw.contains(kXrayDocumentKey)) return true;
  if (vless_reality_needs_xray(server, root, raw)) return true;
  if (utls_hello_fingerprint(server, root)) return true;
  if (tls_needs_xray(raw)) return true;
  if (transport_needs_xray(raw)) return true;
  if (const json::Value* t = raw.find("transport"); t != nullptr && uses_xhttp_transport(*t)) return true;
  if (const json::Value* s = raw.find("streamSettings"); s != nullptr && uses_xhttp_transport(*s)) return true;
  if (const std::string* network = root.get_string("network")) return is_xhttp_network(*network);
  return false;
}

bool is_official_hysteria2_compatible(const TovraServer& server, const json::Value& raw) {
  if (!text::iequals_ascii(server.protocol, "hysteria2")) return false;

  const std::string* link = raw.get_string("_raw_link");
  if (link == nullptr) return false;
  const std::string_view trimmed_link = text::trim(*link);
  if (!text::starts_with_ascii_ci(trimmed_link, "hysteria2://") && !text::starts_with_ascii_ci(trimmed_link, "hy2://")) {
    return false;
  }

  const std::string* password = raw.get_string("password");
  if (password == nullptr || text::trim(*password).empty()) return false;

  // The official client knows only these two obfuscations.
  const json::Value* obfs = raw.get("obfs");
  if (obfs == nullptr || !obfs->is_object()) return true;
  const std::string* type = obfs->get_string("type");
  if (type == nullptr) return true;
  const std::string lowered = text::ascii_lower(*type);
  return lowered == "salamander" || lowered == "gecko";
}

bool is_xhttp_network(std::string_view network) {
  const std::string_view name = text::trim(network);
  for (std::string_view xhttp : {"xhttp", "x-http", "splithttp", "split-http"})
    if (text::iequals_ascii(name, xhttp)) return true;
  return false;
}

// Asked before every probe: only the two flag members are read.
Status server_probe_flags_error(const TovraServer& server) {
  return server_probe_flags_error(server.raw.pick({"_unsupported_transport", "_unsupported_tcp_header"}));
}

// The transport flag is looked at first, so a server with both flags gets the transport text. The
// flag's value only extends the message: "quic" is appended after a colon, while "a b" fails the
// token check and the fixed text stands alone, still as a failure.
Status server_probe_flags_error(const json::Value& raw) {
  if (!raw.is_object()) return ok();

  std::string message;
  const std::string* value = raw.get_string("_unsupported_transport");
  if (value != nullptr) {
    message = msg::kUnsupportedTransport;
  } else if ((value = raw.get_string("_unsupported_tcp_header")) != nullptr) {
    message = msg::kUnsupportedTcpHeader;
  } else {
    return ok();
  }
  if (is_quotable_token(*value)) {
    message += ": ";
    message += *value;
  }
  return fail(std::move(message));
}

// Asked of every server of a long list: only "type" is read.
bool is_awg_engine_server(const TovraServer& server) {
  // The protocol is compared first, so for a match `raw` is not read at all.
  if (text::iequals_ascii(server.protocol, "amneziawg")) return true;
  const std::optional<json::Value> type = server.raw.member("type");
  return type && type->is_string() && text::iequals_ascii(type->as_string(), "amneziawg");
}

bool needs_xray_engine(const TovraServer& server) { return needs_xray_engine(server, server.raw.parse()); }

bool is_official_hysteria2_compatible(const TovraServer& server) {
  return is_official_hysteria2_compatible(server, server.raw.parse());
}

// Searches the whole tree below `value`, depth first, and stops at the first hit. Scalars hold no
// members and give false, so a bare string "xhttp" passed in directly is not a match; the name
// must stand under one of the keys below.
bool uses_xhttp_transport(const json::Value& value) {
  if (value.is_array()) {
    for (const json::Value& item : value.as_array()) {
      if (uses_xhttp_transport(item)) return true;
    }
    return false;
  }
  if (!value.is_object()) return false;

  for (const json::Member& member : value.as_object()) {
    // Compared without a lowered copy, and only with the names of the key's
    // length: this runs over every member of large provider documents.
    const std::string_view key = member.key;
    const auto is = [key](std::string_view name) { return text::iequals_ascii(key, name); };
    const json::Value& v = member.value;
    // The case labels are the lengths of the compared names: net, type and network are 3, 4 and 7
    // characters, transport 9, the two settings names 13 and 17. A new name of another length
    // needs its own label, or it is never compared.
    switch (key.size()) {
      case 3:
      case 4:
      case 7:
        if ((is("net") || is("type") || is("network")) && is_xhttp_text(v)) return true;
        break;
      case 9:
        // A transport is written either as the name itself or as an object with the name under
        // `type`.
        if (is("transport")) {
          if (is_xhttp_text(v)) return true;
          if (const json::Value* type = v.get("type"); type != nullptr && is_xhttp_text(*type)) return true;
        }
        break;
      case 13:
      case 17:
        // Having one of these settings blocks is enough; its content is not read.
        if (is("xhttpsettings") || is("splithttpsettings")) return true;
        break;
      default:
        break;
    }
    // Reached also when a key matched but its value did not, so a `transport` object of another
    // type is still searched inside.
    if ((v.is_array() || v.is_object()) && uses_xhttp_transport(v)) return true;
  }
  return false;
}

// A blank `spider_x` falls through to `spiderX`. The text is returned as stored: trimming serves
// only the blank test, so " /a " keeps its spaces.
std::optional<std::string> get_reality_spider_x(const json::Value& reality) {
  for (std::string_view key : {"spider_x", "spiderX"}) {
    const std::string* v = reality.get_string(key);
    if (v != nullptr && !text::trim(*v).empty()) return *v;
  }
  return std::nullopt;
}

}  // namespace tovra::state

namespace tovra::state {

// The tree has to be in place before the engine is chosen, because the choice reads `parsed.raw`.
ParsedServer parse_server(const TovraServer& server) {
  ParsedServer parsed{server_raw_tree(server)};
  parsed.engine = choose_connection_engine(server, parsed.raw);
  return parsed;
}

ConnectionEngine server_engine(const TovraServer& server) {
  return choose_connection_engine(server, server.raw.parse());
}

// The order matters where tests overlap: a Hysteria 2 share-link server whose tls holds
// `pinned_peer_cert_sha256` passes both later tests and gets Xray, because that one is asked
// first.
ConnectionEngine choose_connection_engine(const TovraServer& server, const json::Value& raw) {
  if (is_awg_engine_server(server, raw)) return ConnectionEngine::AmneziaWg;
  if (needs_xray_engine(server, raw)) return ConnectionEngine::SingBoxXray;
  if (is_official_hysteria2_compatible(server, raw)) return ConnectionEngine::SingBoxHysteria;
  return ConnectionEngine::SingBox;
}

}  // namespace tovra::state
