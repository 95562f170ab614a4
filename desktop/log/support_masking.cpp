#include "desktop/log/support_masking.h"

#include <algorithm>
#include <array>
#include <tuple>
#include <utility>
#include <vector>

#include "common/net/ip_address.h"
#include "common/text/text.h"
#include "desktop/log/redaction.h"

namespace tovra::log {
namespace {

constexpr std::string_view kMaskedUrl = "[redacted-url]";
constexpr std::string_view kMaskedAddress = "[redacted-address]";
constexpr std::string_view kMaskedHost = "[redacted-host]";
constexpr std::string_view kMaskedValue = "[redacted]";
constexpr std::string_view kMaskedKey = "[redacted-key]";

// Extensions of the program's and the cores' own files that are no top-level
// domain, so "settings.json" or "core-err.log" stays readable.
constexpr std::array<std::string_view, 10> kFileExtensions = {"json", "log",  "txt", "exe",   "dll",
                                                              "conf", "yaml", "srs", "dpapi", "tmp"};

bool is_file_extension(std::string_view label) {
  const std::string lower = text::ascii_lower(label);
  return std::find(kFileExtensions.begin(), kFileExtensions.end(), lower) != kFileExtensions.end();
}

bool is_port(std::string_view s) {
  return !s.empty() && s.size() <= 5 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A byte of a non-ASCII character: the labels of an internationalised name
// as written ("пример.рф", "münchen.de").
bool is_non_ascii(char c) { return static_cast<unsigned char>(c) >= 0x80; }

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         is_non_ascii(c);
}

// Two or more dot-separated labels, the last one holding a letter: a name
// like example.com or cdn.example.co.uk (and, on purpose, most file names:
// masking one too many is harmless), but not a file name whose extension no
// host name can end in.
bool looks_like_host_name(std::string_view s) {
  if (s.ends_with('.')) s.remove_suffix(1);
  if (s.find('.') == std::string_view::npos) return false;
  std::string_view last;
  for (std::size_t pos = 0; pos <= s.size();) {
    std::size_t dot = s.find('.', pos);
    if (dot == std::string_view::npos) dot = s.size();
    const std::string_view label = s.substr(pos, dot - pos);
    if (label.empty() || label.size() > 63 || !std::all_of(label.begin(), label.end(), is_label_char)) return false;
    last = label;
    pos = dot + 1;
  }
  return std::any_of(last.begin(), last.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_non_ascii(c); }) &&
         !is_file_extension(last);
}

// An IPv6 address, also with the zone of a link-local one ("fe80::1%eth0").
bool is_ipv6_text(std::string_view s) {
  const std::size_t percent = s.find('%');
  if (percent == std::string_view::npos) return net::is_ipv6_literal(s);
  const std::string_view zone = s.substr(percent + 1);
  return !zone.empty() && std::all_of(zone.begin(), zone.end(), is_label_char) &&
         net::is_ipv6_literal(s.substr(0, percent));
}

bool is_address(std::string_view s) {
  if (net::is_ip_literal(s) || is_ipv6_text(s)) return true;
  if (s.starts_with('[')) {  // [v6] or [v6]:port
    const std::size_t close = s.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = s.substr(close + 1);
    return is_ipv6_text(s.substr(1, close - 1)) && (rest.empty() || (rest[0] == ':' && is_port(rest.substr(1))));
  }
  const std::size_t colon = s.rfind(':');
  return colon != std::string_view::npos && is_port(s.substr(colon + 1)) && net::is_ipv4_literal(s.substr(0, colon));
}

bool is_host_name(std::string_view s) {
  const std::size_t colon = s.rfind(':');
  if (colon != std::string_view::npos && is_port(s.substr(colon + 1))) s = s.substr(0, colon);
  return looks_like_host_name(s);
}

// A host name never begins or ends with '-' ("203.0.113.5-" of an arrow).
bool is_wrapping_char(char c) {
  return c == '"' || c == '\'' || c == '(' || c == ')' || c == ',' || c == ';' || c == '<' || c == '>' || c == '{' ||
         c == '}' || c == ':' || c == '=' || c == '-';
}

// Where the core of `piece` lies once what wraps it is taken off; colons
// count as wrapping only with `colons` (an IPv6 address may begin or end
// with "::"). A dot ends a sentence or starts a wildcard's rest
// ("*.example.com").
std::pair<std::size_t, std::size_t> core_bounds(std::string_view piece, bool colons) {
  const auto wraps = [colons](char c) { return c == '.' || (is_wrapping_char(c) && (colons || c != ':')); };
  std::size_t begin = 0;
  std::size_t end = piece.size();
  while (begin < end && wraps(piece[begin])) ++begin;
  while (end > begin && wraps(piece[end - 1])) --end;
  return {begin, end};
}

// Where Xray's "tcp:" or "udp:" before a destination ("tcp:host:port")
// starts in `piece`, if it does at the start of a word.
std::size_t network_prefix(std::string_view piece) {
  for (std::size_t at = 0; at + 4 <= piece.size(); ++at) {
    if (at > 0 && is_label_char(piece[at - 1])) continue;
    const std::string_view word = piece.substr(at, 4);
    if (text::iequals_ascii(word, "tcp:") || text::iequals_ascii(word, "udp:")) return at;
  }
  return std::string_view::npos;
}

// One piece without white space; around the masked core its wrapping stays.
std::string mask_piece(std::string_view piece) {
  if (piece.find("://") != std::string_view::npos) return std::string(kMaskedUrl);
  if (const std::size_t at = network_prefix(piece); at != std::string_view::npos) {
    return mask_piece(piece.substr(0, at)) + std::string(piece.substr(at, 4)) + mask_piece(piece.substr(at + 4));
  }
  // "key=value", "a/b", a JSON text ("{"server":"host"}"), "a,b;c" lists,
  // "a->b", marked-up text ("`host`", "|host|", "**host**") and a sentence's
  // "host!" or "host?": each part judged alone.
  for (const char separator : {'=', '/', '@', '"', ',', ';', '>', '<', '`', '|', '*', '!', '?'}) {
    const std::size_t at = piece.find(separator);
    if (at != std::string_view::npos) {
      return mask_piece(piece.substr(0, at)) + separator + mask_piece(piece.substr(at + 1));
    }
  }
  auto [begin, end] = core_bounds(piece, false);
  if (!is_address(piece.substr(begin, end - begin))) std::tie(begin, end) = core_bounds(piece, true);
  // Brackets belong to an IPv6 address but wrap anything else.
  std::string_view core = piece.substr(begin, end - begin);
  std::string_view mark;
  if (is_address(core)) {
    mark = kMaskedAddress;
  } else if (core.size() > 2 && core.front() == '[' && core.back() == ']' && is_address(core.substr(1, core.size() - 2))) {
    mark = kMaskedAddress;
  } else if (is_host_name(core)) {
    mark = kMaskedHost;
  } else if (!core.empty() && (core.front() == '[' || core.back() == ']')) {
    const std::size_t open = core.front() == '[' ? 1 : 0;
    const std::size_t close = core.back() == ']' ? 1 : 0;
    const std::string_view inner = core.substr(open, core.size() - open - close);
    return std::string(piece.substr(0, begin + open)) + mask_piece(inner) + std::string(piece.substr(end - close));
  } else {
    return std::string(piece);
  }
  return std::string(piece.substr(0, begin)) + std::string(mark) + std::string(piece.substr(end));
}

// ---- secrets in prose ------------------------------------------------------

std::string_view strip_chars(std::string_view piece, std::string_view chars) {
  while (!piece.empty() && chars.find(piece.front()) != std::string_view::npos) piece.remove_prefix(1);
  while (!piece.empty() && chars.find(piece.back()) != std::string_view::npos) piece.remove_suffix(1);
  return piece;
}

// The quotes, brackets and punctuation around a key or a word.
constexpr std::string_view kWrapping = "\"'()[]{},;:";

// The word as a reader sees it: without what wraps it or ends a sentence,
// lower-cased.
std::string bare_word(std::string_view piece) {
  return text::ascii_lower(strip_chars(strip_chars(piece, kWrapping), "."));
}

bool is_password_word(std::string_view word) {
  return word == "pass" || word == "passwd" || word == "password" || word == "passphrase";
}

// Words after which a WireGuard key stands in the helpers' and the engines'
// lines ("key <base64>", "peer <base64> handshake ...").
bool is_key_word(std::string_view word) {
  return word == "key" || word == "peer" || word == "pubkey" || word == "public_key" || word == "private_key" ||
         word == "preshared_key" || word == "psk";
}

// What may stand between such a word and its value ("password is X").
bool is_connector(std::string_view piece) { return piece == "is" || piece == "was" || piece == "=" || piece == ":"; }

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '-' || c == '_';
}

// A key in base64 of either alphabet (padding optional), at least as long
// as a shortened one in a log.
bool looks_like_key(std::string_view piece) {
  std::string_view core = strip_chars(piece, kWrapping);
  while (core.ends_with('=')) core.remove_suffix(1);
  return core.size() >= 16 && std::all_of(core.begin(), core.end(), is_base64_char) &&
         std::any_of(core.begin(), core.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Every WireGuard or AmneziaWG key in the piece (32 bytes in base64: 43
// characters and one "="), wherever it stands ("PublicKey=<key>", "(<key>)").
std::string mask_keys_in(std::string_view piece) {
  constexpr std::size_t kKeyChars = 43;
  std::string out;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < piece.size();) {
    if (!is_base64_char(piece[i]) || (i > 0 && is_base64_char(piece[i - 1]))) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < piece.size() && is_base64_char(piece[end])) ++end;
    const bool key = end - i == kKeyChars && end < piece.size() && piece[end] == '=' &&
                     (end + 1 == piece.size() || (!is_base64_char(piece[end + 1]) && piece[end + 1] != '='));
    if (key) {
      out.append(piece.substr(copied, i - copied)).append(kMaskedKey);
      copied = end + 1;
    }
    i = end;
  }
  if (copied == 0) return std::string(piece);
  out.append(piece.substr(copied));
  return out;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The bytes of every AmneziaWG "<b 0x...>" tag (I1 to I5: a provider's
// chosen packet, often a recognisable one) replaced by a mark; the tag's
// shape stays.
std::string mask_tag_bytes(std::string_view line) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = line.find('<'); at != std::string_view::npos; at = line.find('<', at + 1)) {
    if (at + 1 >= line.size() || (line[at + 1] != 'b' && line[at + 1] != 'B')) continue;
    std::size_t hex = at + 2;
    while (hex < line.size() && (line[hex] == ' ' || line[hex] == '\t')) ++hex;
    if (hex + 2 > line.size() || line[hex] != '0' || (line[hex + 1] != 'x' && line[hex + 1] != 'X')) continue;
    hex += 2;
    std::size_t end = hex;
    while (end < line.size() && is_hex_digit(line[end])) ++end;
    if (end == hex) continue;
    out.append(line.substr(copied, hex - copied)).append(kMaskedValue);
    copied = end;
  }
  if (copied == 0) return std::string(line);
  out.append(line.substr(copied));
  return out;
}

// Index after the value that begins at pieces[i]: a quoted value with blanks
// runs on to the piece that closes its quote.
std::size_t after_value(const std::vector<std::string_view>& pieces, std::size_t i) {
  const std::string_view value = pieces[i];
  if (value.empty() || (value.front() != '"' && value.front() != '\'')) return i + 1;
  if (value.find(value.front(), 1) != std::string_view::npos) return i + 1;
  for (std::size_t j = i + 1; j < pieces.size(); ++j) {
    if (pieces[j].find(value.front()) != std::string_view::npos) return j + 1;
  }
  return pieces.size();
}

}  // namespace

std::string mask_hosts_and_addresses(std::string_view line) {
  std::string out;
  for (const std::string_view piece : text::split_white_space(line)) {
    if (!out.empty()) out += ' ';
    out += mask_piece(piece);
  }
  return out;
}

std::string mask_support_line(std::string_view line) {
  const std::string tagged = mask_tag_bytes(line);
  const std::vector<std::string_view> pieces = text::split_white_space(tagged);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < pieces.size();) {
    const std::string_view piece = pieces[i];
    out.push_back(mask_piece(mask_keys_in(piece)));
    ++i;
    const std::string word = bare_word(piece);
    const bool password = is_password_word(word);
    if (!password && !is_key_word(word)) continue;
    std::size_t value = i;
    while (value < pieces.size() && is_connector(pieces[value])) ++value;
    if (value == pieces.size()) continue;
    // A password's value whatever it is; after a key word only what looks
    // like a key ("peer closed the connection" stays).
    if (!password && !looks_like_key(pieces[value])) continue;
    for (; i < value; ++i) out.emplace_back(pieces[i]);
    out.emplace_back(password ? kMaskedValue : kMaskedKey);
    i = after_value(pieces, value);
  }
  std::string joined;
  for (const std::string& p : out) {
    if (!joined.empty()) joined += ' ';
    joined += p;
  }
  return joined;
}

std::string masked_log_tail(std::string_view text) {
  std::string masked;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    masked += mask_support_line(line);
    masked += '\n';
    pos = nl + 1;
  }
  return redacted_log_tail(masked);
}

}  // namespace tovra::log
