#include "desktop/log/redaction.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "common/text/text.h"
#include "common/url/url.h"

namespace tovra::log {

namespace {

using Pieces = std::vector<std::string_view>;

constexpr std::array<std::string_view, 8> kSecretWords = {
    "token", "password", "secret", "key", "uuid", "hwid", "x-hwid", "authorization"};

constexpr std::string_view kRedacted = "[redacted]";
constexpr std::string_view kRedactedUrl = "[redacted-url]";
constexpr std::string_view kRedactedId = "[redacted-id]";
constexpr std::string_view kRedactedPath = "/[redacted]";

constexpr std::size_t kTailLines = 300;
constexpr std::size_t kTailCharacters = 60000;

bool is_trim_char(char c) {
  return c == '"' || c == '\'' || c == '(' || c == ')' || c == ',' || c == ';';
}

bool is_url_end(char32_t cp) {
  return text::is_unicode_white_space(cp) || cp == '"' || cp == '\'' || cp == ')' || cp == ',' ||
         cp == ';' || cp == ']' || cp == '}';
}

bool is_quote(char c) { return c == '"' || c == '\''; }

// Short words that would match too much inside other words ("bypass",
// "author"): they count only as a whole part of the key ("pass", "socks_pass",
// "auth-str").
constexpr std::array<std::string_view, 4> kSecretKeyParts = {"pass", "passwd", "auth", "psk"};

bool has_secret_word(std::string_view key) {
  const std::string lower = text::ascii_lower(key);
  if (std::any_of(kSecretWords.begin(), kSecretWords.end(),
                  [&](std::string_view word) { return lower.find(word) != std::string::npos; })) {
    return true;
  }
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  for (std::size_t i = 0; i < lower.size();) {
    if (!alnum(lower[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < lower.size() && alnum(lower[end])) ++end;
    const std::string_view part = std::string_view(lower).substr(i, end - i);
    if (std::find(kSecretKeyParts.begin(), kSecretKeyParts.end(), part) != kSecretKeyParts.end()) return true;
    i = end;
  }
  return false;
}

// A key written before ":" ("password:", "Authorization:"), without quotes
// or other punctuation that would make it part of a larger text.
bool is_plain_key(std::string_view key) {
  if (key.empty() || key.size() > 64) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  });
}

bool is_lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Fields of the program's own log lines whose names hold a secret word but
// whose values are no secret: a yes/no switch ("send_hwid=true") and the
// log key of an image ("key=" and at most 12 hex digits of its published
// SHA-256). Any other value of such a key is masked.
bool is_public_field_value(std::string_view key, std::string_view value) {
  if (value == "true" || value == "false") return true;
  return key == "key" && !value.empty() && value.size() <= 12 && is_lower_hex(value);
}

bool is_auth_scheme(std::string_view word) {
  return text::iequals_ascii(word, "bearer") || text::iequals_ascii(word, "basic") ||
         text::iequals_ascii(word, "digest");
}

std::string_view strip_trim(std::string_view piece) {
  while (!piece.empty() && is_trim_char(piece.front())) piece.remove_prefix(1);
  while (!piece.empty() && is_trim_char(piece.back())) piece.remove_suffix(1);
  return piece;
}

bool is_word_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

// Every identifier of that shape inside `s` ("id=<uuid>", "server <uuid>:")
// that is not part of a longer word becomes "[redacted-id]".
std::string redact_identifiers(std::string_view s) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t i = 0; i + 36 <= s.size();) {
    if ((i > 0 && is_word_byte(s[i - 1])) || !text::has_uuid_shape(s.substr(i, 36)) ||
        (i + 36 < s.size() && is_word_byte(s[i + 36]))) {
      ++i;
      continue;
    }
    out.append(s.substr(copied, i - copied)).append(kRedactedId);
    i += 36;
    copied = i;
  }
  if (copied == 0) return std::string(s);
  out.append(s.substr(copied));
  return out;
}

// The JSON reader quotes an unexpected string value in its error texts
// ("invalid type: string \"hunter2\", expected ..."); that value may be a
// secret in the wrong field, so a stored or logged error never shows it.
std::string redact_reader_quotes(std::string_view s) {
  constexpr std::string_view kOpen = "string \"";
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = s.find(kOpen); at != std::string_view::npos; at = s.find(kOpen, copied)) {
    const std::size_t value = at + kOpen.size();
    std::size_t i = value;
    while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
    if (i >= s.size()) break;
    out.append(s.substr(copied, value - copied)).append(kRedacted);
    copied = i;  // the closing quote is copied with the rest
  }
  if (copied == 0) return std::string(s);
  out.append(s.substr(copied));
  return out;
}

// scheme://host[:port]/[redacted]; absent when the URL has no (or an empty) host.
std::optional<std::string> redacted_url_form(const url::Url& u) {
  if (!u.host || u.host->empty()) return std::nullopt;
  std::string out = u.scheme + "://" + *u.host;
  if (u.port) out += ":" + std::to_string(*u.port);
  out += kRedactedPath;
  return out;
}

// Base64 as share links write it: standard or URL-safe alphabet, padding
// optional. Absent when the text is not base64.
std::optional<std::string> decode_base64_loose(std::string_view s) {
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  if (s.empty() || s.size() % 4 == 1) return std::nullopt;
  std::string normal;
  normal.reserve(s.size() + 3);
  for (char c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alpha && c != '+' && c != '/') return std::nullopt;
    normal += c;
  }
  while (normal.size() % 4 != 0) normal += '=';
  return text::base64_decode(normal);
}

// A host that is really an encoded blob: long, no dots, and base64 of
// readable text. Real host names of that shape do not decode to text.
bool looks_like_encoded_blob(std::string_view host) {
  if (host.size() < 16 || host.find('.') != std::string_view::npos) return false;
  const auto decoded = decode_base64_loose(host);
  if (!decoded || !text::is_valid_utf8(*decoded)) return false;
  std::size_t pos = 0;
  while (pos < decoded->size()) {
    const char32_t cp = text::next_code_point(*decoded, pos);
    if (text::is_control(cp) && cp != '\t' && cp != '\n' && cp != '\r') return false;
  }
  return true;
}

// Share links that carry their credentials base64-encoded where the URL
// parser sees a host (vmess://<base64 JSON>, ss://<base64 of
// method:password@host:port>, ssr://...): the blob would otherwise be kept
// as the "host". Absent when the link is not of that kind.
std::optional<std::string> redact_encoded_share_link(std::string_view core, const url::Url& u) {
  const std::size_t sep = core.find("://");
  if (!text::iequals_ascii(core.substr(0, sep), u.scheme)) return std::nullopt;
  const std::string_view body = core.substr(sep + 3);
  const std::string_view authority = body.substr(0, body.find_first_of("/?#"));
  // With user info before "@" the host is a real host (SIP002, vmess AEAD).
  if (body.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  const std::string whole_redacted = u.scheme + "://" + std::string(kRedacted);
  if (u.scheme == "vmess" || u.scheme == "ssr") return whole_redacted;
  if (u.scheme == "ss") {
    // The legacy form hides "method:password@host:port"; keep only host and port.
    std::string_view blob = body.substr(0, body.find_first_of("?#"));
    while (!blob.empty() && blob.back() == '/') blob.remove_suffix(1);
    const auto decoded = decode_base64_loose(url::percent_decode(blob));
    const std::size_t at = decoded ? decoded->rfind('@') : std::string::npos;
    if (at != std::string::npos) {
      const std::string_view host_port = std::string_view(*decoded).substr(at + 1);
      if (host_port.find_first_of("/?#") == std::string_view::npos) {
        if (auto inner = url::parse("ss://" + std::string(host_port))) {
          if (auto form = redacted_url_form(*inner)) return form;
        }
      }
    }
    return whole_redacted;
  }
  if (!u.is_special() && u.host && looks_like_encoded_blob(*u.host)) return whole_redacted;
  return std::nullopt;
}

// A URL reduced to scheme, host and port, or "[redacted-url]".
std::string redact_url(std::string_view candidate) {
  auto parsed = url::parse(candidate);
  if (!parsed) return std::string(kRedactedUrl);
  if (auto blob = redact_encoded_share_link(candidate, *parsed)) return *blob;
  if (auto form = redacted_url_form(*parsed)) return *form;
  return std::string(kRedactedUrl);
}

// ---- JSON members --------------------------------------------------------
// A member whose key holds a secret word ("password": "...", also in single
// quotes or escaped inside a JSON string) loses its value, which may span
// white space and so cannot be caught piece by piece.

bool is_json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// End (exclusive) of a quoted value starting at `pos` with quote text `quote`
// (one quote character, or backslash + quote when escaped); the text's end
// when it is not closed.
std::size_t quoted_value_end(std::string_view s, std::size_t pos, std::string_view quote) {
  std::size_t i = pos + quote.size();
  while (i < s.size()) {
    if (s.substr(i).starts_with(quote)) return i + quote.size();
    i += (quote.size() == 1 && s[i] == '\\') ? 2 : 1;
  }
  return s.size();
}

// End (exclusive) of a nested object or array starting at `pos`.
std::size_t nested_value_end(std::string_view s, std::size_t pos) {
  int depth = 0;
  std::size_t i = pos;
  while (i < s.size()) {
    const char c = s[i];
    if (is_quote(c)) {
      i = quoted_value_end(s, i, s.substr(i, 1));
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return s.size();
}

// End (exclusive) of a bare value: up to the next comma, closing brace or line end.
std::size_t bare_value_end(std::string_view s, std::size_t pos) {
  std::size_t end = s.find_first_of(",}\n\r", pos);
  if (end == std::string_view::npos) end = s.size();
  while (end > pos && is_json_blank(s[end - 1])) --end;
  return end;
}

// Whether the quoted text at `open` is a member key with a secret word; sets
// `value` to where the value starts (after the colon and blanks).
bool secret_member_key_at(std::string_view s, std::size_t open, std::size_t& value) {
  const char quote = s[open];
  const std::size_t close = s.find(quote, open + 1);
  if (close == std::string_view::npos) return false;
  const std::string_view key = s.substr(open + 1, close - open - 1);
  if (key.empty() || key.size() > 128 || key.find_first_of(",:{}[]\n") != std::string_view::npos ||
      !has_secret_word(key)) {
    return false;
  }
  std::size_t i = close + 1;
  while (i < s.size() && is_json_blank(s[i])) ++i;
  if (i >= s.size() || s[i] != ':') return false;
  ++i;
  while (i < s.size() && is_json_blank(s[i])) ++i;
  value = i;
  return true;
}

std::string redact_json_members(std::string_view s) {
  std::string out;
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t value = 0;
    if (!is_quote(s[i]) || !secret_member_key_at(s, i, value) || value >= s.size()) {
      ++i;
      continue;
    }
    std::size_t end;
    std::string replacement = "\"[redacted]\"";
    const char c = s[value];
    if (is_quote(c)) {
      end = quoted_value_end(s, value, s.substr(value, 1));
      replacement = std::string(1, c) + std::string(kRedacted) + c;
    } else if (c == '\\' && value + 1 < s.size() && is_quote(s[value + 1])) {
      const std::string_view quote = s.substr(value, 2);
      end = quoted_value_end(s, value, quote);
      replacement = std::string(quote) + std::string(kRedacted) + std::string(quote);
    } else if (c == '{' || c == '[') {
      end = nested_value_end(s, value);
    } else {
      end = bare_value_end(s, value);
      if (end == value) {  // nothing before the comma or brace
        ++i;
        continue;
      }
    }
    out.append(s.substr(copied, value - copied));
    out.append(replacement);
    copied = end;
    i = end;
  }
  if (copied == 0) return std::string(s);
  out.append(s.substr(copied));
  return out;
}

// ---- pieces --------------------------------------------------------------

// Index after the value that starts in pieces[index] with `value`: a value
// opened by a quote that the piece does not close runs on to the piece that
// does (or to the end), so a quoted value with blanks is dropped whole.
std::size_t skip_value(const Pieces& pieces, std::size_t index, std::string_view value) {
  if (value.empty() || !is_quote(value.front()) ||
      value.find(value.front(), 1) != std::string_view::npos) {
    return index + 1;
  }
  const char quote = value.front();
  for (std::size_t i = index + 1; i < pieces.size(); ++i) {
    if (pieces[i].find(quote) != std::string_view::npos) return i + 1;
  }
  return pieces.size();
}

// Redacts the piece at `i`, looking at the pieces after it for the key/value
// forms that white space splits; returns the index of the next piece to do.
std::size_t redact_piece_at(const Pieces& pieces, std::size_t i, std::string& out) {
  const std::string_view piece = pieces[i];
  const std::string_view core = strip_trim(piece);
  const bool has_url = core.find("://") != std::string_view::npos;
  const std::size_t eq = core.find('=');
  const std::size_t n = pieces.size();

  // "Bearer <token>" wherever it stands.
  if (is_auth_scheme(core) && i + 1 < n) {
    out.append(piece).append(" ").append(kRedacted);
    return skip_value(pieces, i + 1, pieces[i + 1]);
  }

  // "password: hunter2" and "Authorization: Bearer <token>".
  if (!has_url && eq == std::string_view::npos && core.size() > 1 && core.back() == ':' &&
      is_plain_key(core.substr(0, core.size() - 1)) && has_secret_word(core) && i + 1 < n) {
    out.append(piece).append(" ").append(kRedacted);
    std::size_t next = i + 1;
    if (is_auth_scheme(strip_trim(pieces[next])) && next + 1 < n) ++next;
    return skip_value(pieces, next, pieces[next]);
  }

  // "password = hunter2" and "password =hunter2": the key stands alone.
  if (!has_url && eq == std::string_view::npos && !core.empty() && has_secret_word(core) &&
      i + 1 < n) {
    const std::string_view next = pieces[i + 1];
    if (next == "=" && i + 2 < n) {
      out.append(core).append("=").append(kRedacted);
      return skip_value(pieces, i + 2, pieces[i + 2]);
    }
    if (next.size() > 1 && next.front() == '=') {
      out.append(core).append("=").append(kRedacted);
      return skip_value(pieces, i + 1, next.substr(1));
    }
  }

  out.append(redact_token(piece));
  if (!has_url && eq != std::string_view::npos && has_secret_word(core.substr(0, eq))) {
    // "password= hunter2": the value is the next piece. Trim characters never
    // include "=", so the piece's first "=" is the core's.
    const std::string_view value = piece.substr(piece.find('=') + 1);
    if (value.empty()) return i + 1 < n ? skip_value(pieces, i + 1, pieces[i + 1]) : n;
    return skip_value(pieces, i, value);
  }
  return i + 1;
}

std::string redact_pieces(std::string_view text) {
  const std::string prepared = redact_json_members(redact_reader_quotes(text));
  const Pieces pieces = text::split_white_space(prepared);
  std::string out;
  for (std::size_t i = 0; i < pieces.size();) {
    if (i != 0) out += ' ';
    i = redact_piece_at(pieces, i, out);
  }
  return out;
}

// ---- URL pass ------------------------------------------------------------

bool is_host_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b > 0x20 && b < 0x7F && std::string_view("/:?#@[]\\").find(c) == std::string_view::npos;
}

// Length of an already redacted form at the start of `s` (which starts with
// "http://" or "https://"), or 0.
std::size_t redacted_form_length(std::string_view s) {
  std::size_t i = s.find("://") + 3;
  const std::size_t host_start = i;
  if (i < s.size() && s[i] == '[') {
    const std::size_t close = s.find(']', i);
    if (close == std::string_view::npos) return 0;
    i = close + 1;
  } else {
    while (i < s.size() && is_host_byte(s[i])) ++i;
  }
  if (i == host_start) return 0;
  if (i < s.size() && s[i] == ':') {
    const std::size_t digits = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == digits) return 0;
  }
  return s.substr(i).starts_with(kRedactedPath) ? i + kRedactedPath.size() : 0;
}

std::string url_pass(std::string_view s) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t start = std::min(s.find("http://", pos), s.find("https://", pos));
    if (start == std::string_view::npos) break;
    out.append(s.substr(pos, start - pos));
    if (const std::size_t len = redacted_form_length(s.substr(start)); len != 0) {
      out.append(s.substr(start, len));
      pos = start + len;
      continue;
    }
    std::size_t end = start;
    while (end < s.size()) {
      std::size_t next = end;
      if (is_url_end(text::next_code_point(s, next))) break;
      end = next;
    }
    out.append(redact_url(s.substr(start, end - start)));
    pos = end;
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace

std::string redact_token(std::string_view piece) {
  const std::string_view core = strip_trim(piece);
  const std::size_t scheme_end = core.find("://");
  if (const std::size_t eq = core.find('='); eq != std::string_view::npos && eq < scheme_end) {
    const std::string_view key = core.substr(0, eq);
    const std::string_view value = core.substr(eq + 1);
    if (has_secret_word(key)) {
      if (is_public_field_value(key, value)) return std::string(piece);
      return std::string(key) + "=" + std::string(kRedacted);
    }
    // "source=https://host/...": the field keeps its name, the address
    // only its scheme, host and port.
    if (scheme_end != std::string_view::npos && is_plain_key(key)) return std::string(key) + "=" + redact_url(value);
  }
  if (scheme_end != std::string_view::npos) return redact_url(core);
  if (const std::size_t colon = core.find(':'); core.find('=') == std::string_view::npos &&
      colon != std::string_view::npos && colon + 1 < core.size() && is_plain_key(core.substr(0, colon)) &&
      has_secret_word(core.substr(0, colon))) {
    // "password:hunter2"
    return std::string(core.substr(0, colon + 1)) + std::string(kRedacted);
  }
  // Compact JSON such as {"password":"hunter2"} holds no blank to split at.
  if (std::string json = redact_json_members(piece); json != piece) return redact_identifiers(json);
  return redact_identifiers(piece);
}

std::string redact_log_text(std::string_view text) { return url_pass(redact_pieces(text)); }

std::string redact_log_line(std::string_view line) {
  const std::size_t bearer = text::ascii_lower(line).find("bearer ");
  if (bearer != std::string::npos) return std::string(line.substr(0, bearer)).append("Bearer ").append(kRedacted);
  return redact_pieces(line);
}

std::string redacted_log_tail(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    std::string_view line = text.substr(pos, nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    pos = nl + 1;
  }
  const std::size_t first = lines.size() > kTailLines ? lines.size() - kTailLines : 0;

  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    out.append(redact_log_line(lines[i]));
    out += '\n';
  }

  std::size_t pos = 0;
  for (std::size_t count = 0; count < kTailCharacters && pos < out.size(); ++count) {
    text::next_code_point(out, pos);
  }
  out.resize(pos);
  return out;
}

}  // namespace tovra::log
