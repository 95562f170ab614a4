#include "desktop/servers/hysteria2_core_link.h"

#include <optional>
#include <utility>
#include <vector>

#include "common/text/text.h"
#include "common/url/url.h"
#include "desktop/servers/messages.h"
#include "desktop/servers/stream_security.h"
#include "desktop/servers/url_links.h"

namespace tovra::servers {
namespace {

// Salamander's least key length (extras/obfs/salamander.go), which Gecko,
// built on it, keeps too.
constexpr std::size_t kObfsPasswordMin = 4;

std::uint16_t be16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) | static_cast<unsigned char>(bytes[at + 1]));
}

// The core's structural check of an ECHConfigList: a 16-bit length covering
// the rest exactly, then at least one config of a 16-bit version and a
// 16-bit length that its bytes fill.
bool is_ech_config_list(std::string_view list) {
  if (list.size() < 2 || be16(list, 0) != list.size() - 2) return false;
  std::string_view body = list.substr(2);
  if (body.empty()) return false;
  while (!body.empty()) {
    if (body.size() < 4) return false;
    const std::size_t length = be16(body, 2);
    if (body.size() < 4 + length) return false;
    body.remove_prefix(4 + length);
  }
  return true;
}

// The config list of an "ech" value in any of the four alphabets the core
// tries first, only when it holds a well-formed list: any other value the
// core would open as a file.
std::optional<std::string> ech_config_list(std::string_view value) {
  using text::Base64Alphabet;
  const std::string_view trimmed = text::trim(value);
  for (const Base64Alphabet alphabet : {Base64Alphabet::standard, Base64Alphabet::url_safe}) {
    for (const bool padded : {true, false}) {
      std::optional<std::string> bytes = text::base64_decode_exact(trimmed, alphabet, padded);
      if (bytes && is_ech_config_list(*bytes)) return bytes;
    }
  }
  return std::nullopt;
}

void add_key(std::string& query, std::string_view key, std::string_view value) {
  query += query.empty() ? '?' : '&';
  query += key;
  query += '=';
  query += url::percent_encode(value, url::PercentEncodeSet::component);
}

bool is_true_word(std::string_view value) {
  const std::string word = text::ascii_lower(value);
  return word == "1" || word == "yes" || word == "true";
}

// The query of the core's link: the keys of the program's own reading.
Result<std::string> core_query(const QueryMap& q) {
  std::string query;
  if (const std::string* sni = first_query_value(q, {"sni", "peer", "serverName"}); sni != nullptr && !sni->empty()) {
    add_key(query, "sni", *sni);
  }
  if (const std::string* insecure = query_value(q, "insecure"); insecure != nullptr && is_true_word(*insecure)) {
    add_key(query, "insecure", "1");
  }
  if (const std::string* pin = query_value(q, "pinSHA256"); pin != nullptr && !pin->empty()) {
    add_key(query, "pinSHA256", *pin);
  }
  if (const std::string* obfs = query_value(q, "obfs"); obfs != nullptr && !obfs->empty()) {
    const std::string type = text::ascii_lower(*obfs);
    if (type != "salamander" && type != "gecko") return fail(std::string(msg::kHysteria2ObfsUnknown));
    const std::string* password = first_query_value(q, {"obfs-password", "obfs_password"});
    if (password == nullptr || password->size() < kObfsPasswordMin) {
      return fail(std::string(msg::kHysteria2ObfsPasswordMissing));
    }
    add_key(query, "obfs", type);
    add_key(query, "obfs-password", *password);
  }
  if (const std::string* alpn = query_value(q, "alpn")) {
    std::string joined;
    for (const std::string& item : split_comma_list(*alpn)) joined += (joined.empty() ? "" : ",") + item;
    if (!joined.empty()) add_key(query, "alpn", joined);
  }
  if (const std::string* ech = query_value(q, "ech"); ech != nullptr && !ech->empty()) {
    const std::optional<std::string> list = ech_config_list(*ech);
    if (!list) return fail(std::string(msg::kHysteria2EchNotBase64));
    add_key(query, "ech", text::base64_encode(*list));
  }
  return query;
}

}  // namespace

Result<std::string> hysteria2_core_link(std::string_view stored) {
  const std::string_view link = text::trim(stored.substr(0, stored.find('#')));
  if (link.empty() || text::has_control_characters(link)) return fail(std::string(msg::kHysteriaLinkInvalid));
  std::optional<Hysteria2Link> read = read_hysteria2_link(link);
  if (!read) return fail(std::string(msg::kHysteriaLinkInvalid));
  TOVRA_ASSIGN(const std::string query, core_query(read->query));
  std::string out = "hysteria2://";
  if (!read->credentials.empty()) {
    // One user name: the core joins a user and a password with ":" itself.
    out += url::percent_encode(read->credentials, url::PercentEncodeSet::component);
    out += '@';
  }
  const bool bare_v6 = read->host.find(':') != std::string::npos && !read->host.starts_with('[');
  out += bare_v6 ? "[" + read->host + "]" : read->host;
  out += ':';
  out += read->ports;
  out += '/';
  out += query;
  return out;
}

}  // namespace tovra::servers
