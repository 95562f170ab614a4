#include "desktop/coreconfig/outbound_sanitize.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/text/text.h"
#include "desktop/coreconfig/messages.h"
#include "desktop/coreconfig/multiplex.h"
#include "desktop/coreconfig/utls_fingerprint.h"
#include "platform/x509.h"

namespace tovra::coreconfig {

using json::Value;

namespace {

constexpr std::string_view kPemBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kPemEnd = "-----END CERTIFICATE-----";

constexpr std::string_view kAllowedOutboundTypes[] = {
    "direct", "socks",    "http",      "shadowsocks", "vmess",  "trojan",   "vless",
    "hysteria", "hysteria2", "tuic",   "anytls",      "selector", "urltest"};

// Folded (go_fold) keys that make a core act on this machine: run a program,
// write or read a file, bind a system interface, mark its packets for the
// system's routing (past the tunnel's own rules) or open a reverse tunnel.
// Xray's "customSockopt" sets any socket option, the interface binding and
// the mark among them.
constexpr std::string_view kHostActingKeys[] = {
    "extra_args", "torrc",   "auth_key",        "bind_interface", "netns",  "interface",
    "reverse",    "masterkeylog", "certificatefile", "keyfile",   "allowinsecure", "routing_mark",
    "mark",       "customsockopt"};

// Bit n set: some key of kHostActingKeys is n bytes long.
constexpr std::uint64_t kHostActingKeyLengths = [] {
  std::uint64_t bits = 0;
  for (std::string_view k : kHostActingKeys) bits |= std::uint64_t{1} << k.size();
  return bits;
}();

// Plugin options (simple-obfs and v2ray-plugin) that name no file; "cert"
// and "key" name files the core would read.
constexpr std::string_view kPluginOptions[] = {"obfs", "obfs-host", "obfs-uri", "mode", "host",
                                               "path", "tls",       "mux",      "certRaw", "loglevel"};

// The size of the DER element at the start of `der` (header and contents),
// when its header is a SEQUENCE with a definite length; otherwise nothing.
// Lets the trailing-data check be the same on every system library.
std::optional<std::size_t> der_sequence_size(std::string_view der) {
  if (der.size() < 2 || static_cast<unsigned char>(der[0]) != 0x30) return std::nullopt;
  const auto first = static_cast<unsigned char>(der[1]);
  if (first < 0x80) return std::size_t{2} + first;
  const std::size_t count = first & 0x7F;
  // 0x80 is BER's indefinite length, which DER does not allow.
  if (count == 0 || count > 4 || der.size() < 2 + count) return std::nullopt;
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < count; ++i) length = (length << 8) | static_cast<unsigned char>(der[2 + i]);
  return static_cast<std::size_t>(2 + count + length);
}

// The body of a PEM block without its white space (any Unicode White_Space).
std::string strip_white_space(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  std::size_t pos = 0;
  while (pos < body.size()) {
    const std::size_t start = pos;
    const char32_t cp = text::next_code_point(body, pos);
    if (!text::is_unicode_white_space(cp)) out.append(body.substr(start, pos - start));
  }
  return out;
}

Status check_certificate_der(std::string_view der) {
  const std::optional<std::size_t> size = der_sequence_size(der);
  if (!size || *size > der.size() || !platform::is_x509_certificate_der(der.substr(0, *size))) {
    return fail(std::string(msg::kTlsCertificateBadX509));
  }
  if (*size < der.size()) return fail(std::string(msg::kTlsCertificateTrailingX509));
  return ok();
}

void remove_brutal_for_h2mux(json::Object& mux) {
  std::optional<bool> enabled;
  if (const Value* e = mux.find("enabled"); e != nullptr && e->is_bool()) enabled = e->as_bool();
  std::string protocol;
  if (const Value* p = mux.find("protocol"); p != nullptr && p->is_string()) {
    protocol = text::ascii_lower(text::trim(p->as_string()));
  }
  const Value* brutal = mux.find("brutal");
  if (brutal == nullptr || !brutal->is_object()) return;
  const Value* brutal_enabled = brutal->get("enabled");
  if (brutal_enabled == nullptr || !brutal_enabled->is_bool() || !brutal_enabled->as_bool()) return;
  if (enabled == std::optional<bool>(false)) return;
  if (protocol.empty() || protocol == "h2mux") mux.erase("brutal");
}

Status check_certificate_value(const Value& certificate) {
  if (certificate.is_string()) return check_pem_certificates(certificate.as_string());
  if (certificate.is_array()) {
    TOVRA_ASSIGN(const std::vector<std::string> texts, certificate_string_list(certificate.as_array()));
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += texts[i];
    }
    return check_pem_certificates(joined);
  }
  return fail(std::string(msg::kTlsCertificateNotPem));
}

}  // namespace

namespace {

// Hands `push` each byte of `key` folded as the cores' Go JSON decoders
// compare member names; stops when `push` returns false (then false).
template <class Push>
bool for_each_folded(std::string_view key, Push&& push) {
  const std::size_t n = key.size();
  for (std::size_t i = 0; i < n;) {
    const auto c = static_cast<unsigned char>(key[i]);
    char folded = static_cast<char>(c);
    std::size_t width = 1;
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') folded = static_cast<char>(c - 'A' + 'a');
    } else if (c == 0xC5 && i + 1 < n && static_cast<unsigned char>(key[i + 1]) == 0xBF) {
      folded = 's';  // U+017F LATIN SMALL LETTER LONG S
      width = 2;
    } else if (c == 0xE2 && i + 2 < n && static_cast<unsigned char>(key[i + 1]) == 0x84 &&
               static_cast<unsigned char>(key[i + 2]) == 0xAA) {
      folded = 'k';  // U+212A KELVIN SIGN
      width = 3;
    }
    if (!push(folded)) return false;
    i += width;
  }
  return true;
}

}  // namespace

bool folds_to(std::string_view key, std::string_view folded) {
  std::size_t j = 0;
  const bool whole = for_each_folded(key, [&](char c) {
    if (j >= folded.size() || folded[j] != c) return false;
    ++j;
    return true;
  });
  return whole && j == folded.size();
}

std::string go_fold(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for_each_folded(key, [&](char c) {
    out += c;
    return true;
  });
  return out;
}

bool is_host_acting_key(std::string_view key) {
  const auto acting = [](std::string_view k) {
    if (k.ends_with("_path") || k.ends_with("_directory")) return true;
    // Most keys differ in length from every listed one: no search for them.
    if (k.size() >= 64 || ((kHostActingKeyLengths >> k.size()) & 1) == 0) return false;
    return std::find(std::begin(kHostActingKeys), std::end(kHostActingKeys), k) != std::end(kHostActingKeys);
  };
  // Member names are short: fold into a buffer on the stack (the fold is
  // never longer than the key). An ASCII name folds to its lower case, byte
  // for byte, in a plain loop; this runs for every member of a provider's
  // thousands of outbounds.
  char buffer[64];
  if (key.size() > sizeof buffer) return acting(go_fold(key));
  unsigned char high = 0;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    high |= c;
    buffer[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  if (high < 0x80) return acting(std::string_view(buffer, key.size()));
  std::size_t length = 0;
  for_each_folded(key, [&](char c) {
    buffer[length++] = c;
    return true;
  });
  return acting(std::string_view(buffer, length));
}

std::string filter_plugin_options(std::string_view options) {
  std::string kept;
  while (true) {
    const std::size_t semicolon = options.find(';');
    const std::string_view option = options.substr(0, semicolon);
    const std::string_view name = text::trim(option.substr(0, option.find('=')));
    if (std::find(std::begin(kPluginOptions), std::end(kPluginOptions), name) != std::end(kPluginOptions)) {
      if (!kept.empty()) kept += ';';
      kept += option;
    }
    if (semicolon == std::string_view::npos) break;
    options.remove_prefix(semicolon + 1);
  }
  return kept;
}

Result<std::vector<std::string>> certificate_string_list(const json::Array& items) {
  std::vector<std::string> texts;
  texts.reserve(items.size());
  for (const Value& item : items) {
    if (!item.is_string()) return fail(std::string(msg::kTlsCertificateArrayNotStrings));
    texts.push_back(item.as_string());
  }
  return texts;
}

Status check_pem_certificates(std::string_view text) {
  std::size_t pos = 0;
  std::size_t accepted = 0;
  while (true) {
    const std::size_t begin = text.find(kPemBegin, pos);
    if (begin == std::string_view::npos) {
      if (accepted > 0) return ok();
      return fail(std::string(msg::kTlsCertificateNoPem));
    }
    const std::size_t body_start = begin + kPemBegin.size();
    const std::size_t end = text.find(kPemEnd, body_start);
    if (end == std::string_view::npos) return fail(std::string(msg::kTlsCertificateNoEndMarker));
    const std::optional<std::string> der =
        text::base64_decode(strip_white_space(text.substr(body_start, end - body_start)));
    if (!der) return fail(std::string(msg::kTlsCertificateBadBase64));
    TOVRA_TRY(check_certificate_der(*der));
    ++accepted;
    pos = end + kPemEnd.size();
  }
}

Status sanitize_outbound_tls(Value& value) {
  if (!value.is_object()) return ok();
  json::Object& entry = value.as_object();

  if (Value* tls = entry.find("tls"); tls != nullptr && tls->is_object()) {
    json::Object& t = tls->as_object();
    bool reality_on = false;
    if (Value* reality = t.find("reality"); reality != nullptr && reality->is_object()) {
      reality->as_object().erase("spider_x");
      reality->as_object().erase("spiderX");
      const Value* on = reality->get("enabled");
      reality_on = on != nullptr && on->is_bool() && on->as_bool();
    }
    // sing-box needs uTLS for REALITY, and refuses a fingerprint it does not
    // know: either gets the default.
    Value* utls = t.find("utls");
    if (reality_on && (utls == nullptr || !utls->is_object())) {
      utls = &t.set("utls", Value(json::Object{}));
    }
    if (utls != nullptr && utls->is_object()) {
      json::Object& u = utls->as_object();
      if (reality_on) u.set("enabled", Value(true));
      const std::string* fp = utls->get_string("fingerprint");
      if (reality_on || fp != nullptr) u.set("fingerprint", Value(utls_fingerprint_for_core(fp ? *fp : "")));
    }
  }

  if (entry.contains("multiplex")) {
    // sing-box refuses the key on every other type, whatever its value.
    if (!supports_multiplex(value)) {
      entry.erase("multiplex");
    } else if (Value* mux = entry.find("multiplex"); mux->is_object()) {
      remove_brutal_for_h2mux(mux->as_object());
    }
  }

  if (const Value* tls = entry.find("tls"); tls != nullptr && tls->is_object()) {
    if (const Value* certificate = tls->get("certificate")) return check_certificate_value(*certificate);
  }
  return ok();
}

bool is_allowed_provider_outbound_type(std::string_view type) {
  return std::find(std::begin(kAllowedOutboundTypes), std::end(kAllowedOutboundTypes), type) !=
         std::end(kAllowedOutboundTypes);
}

void strip_host_acting_members(json::Object& object) {
  object.erase_if(is_host_acting_key);
  for (json::Member& m : object) {
    if (m.value.is_string() && folds_to(m.key, "plugin_opts")) m.value = Value(filter_plugin_options(m.value.as_string()));
  }
}

void drop_fileless_certificates(json::Member& member) {
  // An Xray certificate entry that named only files would be refused as
  // empty: it leaves with them.
  if (!member.value.is_array() || !folds_to(member.key, "certificates")) return;
  std::erase_if(member.value.as_array(), [](const Value& c) {
    return c.is_object() && std::none_of(c.as_object().begin(), c.as_object().end(), [](const json::Member& cm) {
             return folds_to(cm.key, "certificate");
           });
  });
}

void strip_host_acting_keys(Value& value) {
  if (value.is_array()) {
    for (Value& item : value.as_array()) strip_host_acting_keys(item);
    return;
  }
  if (!value.is_object()) return;
  strip_host_acting_members(value.as_object());
  for (json::Member& m : value.as_object()) {
    if (!m.value.is_array() && !m.value.is_object()) continue;
    strip_host_acting_keys(m.value);
    drop_fileless_certificates(m);
  }
}

bool is_allowed_provider_entry(const Value& entry, ProviderEntryList list) {
  if (!entry.is_object()) return true;
  const std::string* type = entry.get_string("type");
  if (type == nullptr) return false;
  return list == ProviderEntryList::outbounds ? is_allowed_provider_outbound_type(*type) || *type == "wireguard"
                                              : *type == "wireguard";
}

}  // namespace tovra::coreconfig
