/*
 * Tests a stored outbound for values that no core would accept and returns the reason as text, an
 * empty optional meaning that no objection was found. The checks are layered: unrunnable_reason
 * looks at the JSON alone and stops at its first objection, import_refusal adds the Hysteria 2
 * link check when that finds none, and server_import_refusal reuses the answer kept with the
 * parsed link or else runs import_refusal on a cut-down tree. The server and its outbound are only
 * read.
 */
#include "desktop/servers/runnable_check.h"

#include <algorithm>
#include <utility>

#include "common/text/text.h"
#include "common/wgconf/tunnel_config.h"
#include "desktop/servers/hysteria2_core_link.h"
#include "desktop/servers/messages.h"
#include "desktop/state/records/engine_choice.h"

namespace tovra::servers {
namespace {

using json::Value;

// The methods of the pinned sing-box, the one core that runs Shadowsocks.
constexpr std::string_view kMethods[] = {
    "none",          "aes-128-gcm",   "aes-192-gcm",   "aes-256-gcm",   "chacha20-ietf-poly1305",
    "xchacha20-ietf-poly1305",        "2022-blake3-aes-128-gcm",        "2022-blake3-aes-256-gcm",
    "2022-blake3-chacha20-poly1305",  "aes-128-ctr",   "aes-192-ctr",   "aes-256-ctr",
    "aes-128-cfb",   "aes-192-cfb",   "aes-256-cfb",   "rc4-md5",       "chacha20-ietf",
    "xchacha20"};

// Names from outside go into a reason only as plain short words.
std::string shown(std::string_view word) {
  std::string out;
  for (char c : word.substr(0, 40)) out += (c >= 0x21 && c <= 0x7E) ? c : '?';
  return out;
}

// Tries the decoder with its last flag off, then on, and accepts either result only at exactly 32
// bytes.
bool is_reality_key(std::string_view key) {
  using text::Base64Alphabet;
  const std::string_view k = text::trim(key);
  auto bytes = text::base64_decode_exact(k, Base64Alphabet::url_safe, false);
  if (!bytes) bytes = text::base64_decode_exact(k, Base64Alphabet::url_safe, true);
  return bytes && bytes->size() == 32;
}

// Walks the password from colon to colon, and one bad key fails the whole. With length 16, "k1:k2"
// needs both parts to decode to 16 bytes; a trailing colon leaves an empty last part, which fails.
bool keys_have_length(std::string_view password, std::size_t length) {
  while (true) {
    const std::size_t colon = password.find(':');
    const auto bytes = text::base64_decode(text::trim(password.substr(0, colon)));
    if (!bytes || bytes->size() != length) return false;
    if (colon == std::string_view::npos) return true;
    password.remove_prefix(colon + 1);
  }
}

// The pointer returned points into raw, so raw must outlive it. A missing "enabled", or one that
// is not a boolean, counts as off.
const Value* reality_of(const Value& raw) {
  const Value* tls = raw.get("tls");
  const Value* reality = tls != nullptr ? tls->get("reality") : nullptr;
  if (reality == nullptr || !reality->is_object()) return nullptr;
  const Value* on = reality->get("enabled");
  return on != nullptr && on->is_bool() && on->as_bool() ? reality : nullptr;
}

}  // namespace

bool is_base64_ech_config_list(std::string_view value) {
  if (value.find("://") != std::string_view::npos) return false;
  const std::optional<std::string> bytes = text::base64_decode(value);
  return bytes && !bytes->empty();
}

std::optional<std::string> unrunnable_reason(const Value& raw) {
  if (!raw.is_object()) return std::nullopt;
  if (const Value* tls = raw.get("tls")) {
    const std::string* ech = tls->get_string("ech_config_list");
    // An empty string is let through here like an absent member, since is_base64_ech_config_list
    // gives false for it.
    if (ech != nullptr && !ech->empty() && !is_base64_ech_config_list(*ech)) return std::string(msg::kEchConfigListNotBase64);
  }
  if (const Value* reality = reality_of(raw)) {
    const std::string* key = reality->get_string("public_key");
    if (key == nullptr || !is_reality_key(*key)) return std::string(msg::kRealityKeyInvalid);
  }
  const std::string* type = raw.get_string("type");
  const std::string kind = type != nullptr ? text::ascii_lower(*type) : std::string();
  if (kind == "shadowsocks") {
    if (const std::string* method = raw.get_string("method")) {
      const std::string m = text::ascii_lower(text::trim(*method));
      // The list is in lower case, so the method is trimmed and lowered first: " AES-128-GCM"
      // matches "aes-128-gcm". An outbound without a method gets no objection.
      if (std::find(std::begin(kMethods), std::end(kMethods), m) == std::end(kMethods)) {
        return msg::shadowsocks_method_unknown(shown(m));
      }
      if (m.starts_with("2022-")) {
        const std::string* password = raw.get_string("password");
        // Only the three 2022 names in kMethods get this far, so everything but AES-128 takes
        // 32-byte keys.
        const std::size_t length = m == "2022-blake3-aes-128-gcm" ? 16 : 32;
        if (password == nullptr || !keys_have_length(*password, length)) {
          return std::string(msg::kShadowsocks2022KeyLength);
        }
      }
    }
  }
  if (kind == "amneziawg") {
    // The text goes to the tunnel helper as it is: what its reader refuses
    // (a value the engine cannot bear, say) would fail every connect.
    if (const std::string* text = raw.get_string("_awg_quick_config")) {
      if (const Result<wgconf::TunnelConfig> read = wgconf::parse_tunnel_config(*text); !read) {
        return msg::awg_text_refused(read.error().message);
      }
    }
  }
  if (kind == "vless") {
    if (const std::string* flow = raw.get_string("flow")) {
      const std::string f = text::ascii_lower(text::trim(*flow));
      // "xtls-rprx-direct" is refused, while an empty flow or one without the prefix passes.
      if (f.starts_with("xtls-rprx-") && f != "xtls-rprx-vision" && f != "xtls-rprx-vision-udp443") return msg::obsolete_xtls_flow(shown(f));
    }
  }
  return std::nullopt;
}

std::optional<std::string> import_refusal(const state::TovraServer& server, const Value& raw) {
  std::optional<std::string> reason = unrunnable_reason(raw);
  // The official Hysteria 2 core is handed a link written from what this
  // program checks: what it would refuse there is refused here.
  if (!reason && state::is_official_hysteria2_compatible(server, raw)) {
    // Dereferenced without a test, so raw must hold "_raw_link" as a string whenever the condition
    // above is true.
    Result<std::string> core_link = hysteria2_core_link(*raw.get_string("_raw_link"));
    if (!core_link) reason = std::move(core_link).error().message;
  }
  return reason;
}

std::optional<std::string> server_import_refusal(const state::TovraServer& server) {
  const state::TovraServer::LinkParse& read = server.link_parse;
  // The kept answer counts only while the outbound still shares the text it was given for; once
  // raw is replaced, the checks run again.
  if (read.checked && read.raw.shares_text(server.raw)) {
    return read.refusal ? std::optional<std::string>(*read.refusal) : std::nullopt;
  }
  // Only these members are read; the stored link, the longest of them, only
  // for Hysteria 2, the one protocol whose check reads it.
  const Value picked =
      text::iequals_ascii(server.protocol, "hysteria2")
          ? server.raw.pick({"_awg_quick_config", "_raw_link", "flow", "method", "obfs", "password", "tls", "type"})
          : server.raw.pick({"_awg_quick_config", "flow", "method", "obfs", "password", "tls", "type"});
  // A check that reads a further member needs it in both lists above, or it will find the member
  // absent here.
  return import_refusal(server, picked);
}

}  // namespace tovra::servers
