#include "desktop/log/log_tails.h"

#include <algorithm>
#include <fstream>
#include <numeric>

#include "common/net/ip_address.h"
#include "common/text/text.h"
#include "desktop/log/redaction.h"

namespace tovra::log {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kShownLines = 180;
constexpr std::size_t kExcerptLines = 300;
constexpr std::size_t kExcerptCharacters = 60000;
constexpr std::string_view kNoLogs = "No logs yet.\n";

constexpr std::string_view kMaskedUrl = "[redacted-url]";
constexpr std::string_view kMaskedAddress = "[redacted-address]";
constexpr std::string_view kMaskedHost = "[redacted-host]";

std::string header(std::string_view name) { return "--- " + std::string(name) + " ---\n"; }

bool is_core_log(std::string_view name) { return name != kLogFileNames[0]; }

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n) text::next_code_point(s, pos);
  return n;
}

// The first `limit` characters of valid UTF-8 `s`.
std::string_view first_chars(std::string_view s, std::size_t limit) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < limit && pos < s.size(); ++n) text::next_code_point(s, pos);
  return s.substr(0, pos);
}

// Shares of `budget` for the given needs: nobody gets more than it needs,
// and what the small ones leave is split among the others.
std::vector<std::size_t> fair_shares(const std::vector<std::size_t>& needs, std::size_t budget) {
  std::vector<std::size_t> order(needs.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return needs[a] < needs[b]; });
  std::vector<std::size_t> shares(needs.size(), 0);
  std::size_t left = budget;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::size_t share = left / (order.size() - i);
    shares[order[i]] = std::min(needs[order[i]], share);
    left -= shares[order[i]];
  }
  return shares;
}

bool is_port(std::string_view s) {
  return !s.empty() && s.size() <= 5 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Two or more dot-separated labels, the last one holding a letter: a name
// like example.com or cdn.example.co.uk (and, on purpose, file names like
// config.json: masking one too many is harmless).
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
  return std::any_of(last.begin(), last.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

bool is_address(std::string_view s) {
  if (net::is_ip_literal(s)) return true;
  if (s.starts_with('[')) {  // [v6] or [v6]:port
    const std::size_t close = s.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = s.substr(close + 1);
    return net::is_ipv6_literal(s.substr(1, close - 1)) && (rest.empty() || (rest[0] == ':' && is_port(rest.substr(1))));
  }
  const std::size_t colon = s.rfind(':');
  return colon != std::string_view::npos && is_port(s.substr(colon + 1)) && net::is_ipv4_literal(s.substr(0, colon));
}

bool is_host_name(std::string_view s) {
  const std::size_t colon = s.rfind(':');
  if (colon != std::string_view::npos && is_port(s.substr(colon + 1))) s = s.substr(0, colon);
  return looks_like_host_name(s);
}

bool is_wrapping_char(char c) {
  return c == '"' || c == '\'' || c == '(' || c == ')' || c == ',' || c == ';' || c == '<' || c == '>' || c == '{' ||
         c == '}' || c == ':' || c == '=';
}

// One piece without white space; around the masked core its wrapping stays.
std::string mask_piece(std::string_view piece) {
  if (piece.find("://") != std::string_view::npos) return std::string(kMaskedUrl);
  // "key=value" and "a/b" pieces: each part judged alone.
  for (const char separator : {'=', '/', '@'}) {
    const std::size_t at = piece.find(separator);
    if (at != std::string_view::npos) {
      return mask_piece(piece.substr(0, at)) + separator + mask_piece(piece.substr(at + 1));
    }
  }
  std::size_t begin = 0;
  std::size_t end = piece.size();
  while (begin < end && is_wrapping_char(piece[begin])) ++begin;
  while (end > begin && (is_wrapping_char(piece[end - 1]) || piece[end - 1] == '.')) --end;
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

// The lines of one file section of the excerpt, redacted, newest last.
std::vector<std::string> excerpt_lines(std::string_view name, const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    if (!is_core_log(name)) {
      out.push_back(redact_log_line(line));
    } else {
      const std::string plain = text::strip_terminal_escapes(line);
      if (is_core_warning_or_error(plain)) out.push_back(redact_log_line(mask_hosts_and_addresses(plain)));
    }
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> read_log_tail(const fs::path& file, std::size_t max_lines,
                                                      std::size_t max_bytes) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  if (end < 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(end);
  const std::uint64_t from = size > max_bytes ? size - max_bytes : 0;
  std::string bytes(static_cast<std::size_t>(size - from), '\0');
  in.seekg(static_cast<std::streamoff>(from));
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));

  std::string_view rest(bytes);
  if (from > 0) {
    // The first line was cut by the bound; it is shown only when it is all
    // there is (one line longer than the bound).
    const std::size_t nl = rest.find('\n');
    if (nl != std::string_view::npos && nl + 1 < rest.size()) {
      rest.remove_prefix(nl + 1);
    } else {
      while (!rest.empty() && (static_cast<unsigned char>(rest.front()) & 0xC0) == 0x80) rest.remove_prefix(1);
    }
  }
  if (rest.ends_with('\n')) rest.remove_suffix(1);
  std::vector<std::string_view> lines;  // newest first
  if (!bytes.empty()) {
    std::size_t pos = rest.size();
    while (lines.size() < max_lines) {
      const std::size_t nl = pos == 0 ? std::string_view::npos : rest.rfind('\n', pos - 1);
      const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
      lines.push_back(rest.substr(start, pos - start));
      if (nl == std::string_view::npos) break;
      pos = nl;
    }
  }
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = *it;
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(text::lossy_utf8(line));
  }
  return out;
}

std::string collect_log_tails(const fs::path& logs_dir) {
  std::string out;
  for (const std::string_view name : kLogFileNames) {
    const auto lines = read_log_tail(logs_dir / name, kShownLines);
    if (!lines) continue;
    out += header(name);
    for (const std::string& line : *lines) out.append(line).append("\n");
  }
  return out.empty() ? std::string(kNoLogs) : out;
}

std::string support_log_excerpt(const fs::path& logs_dir) {
  struct Section {
    std::string_view name;
    std::vector<std::string> lines;
  };
  std::vector<Section> sections;
  for (const std::string_view name : kLogFileNames) {
    // Core logs are mostly ordinary traffic lines; reading their whole tail
    // bound leaves room for the warnings among them.
    const auto lines = read_log_tail(logs_dir / name, is_core_log(name) ? SIZE_MAX : kExcerptLines);
    if (lines) sections.push_back({name, excerpt_lines(name, *lines)});
  }
  if (sections.empty()) return std::string(kNoLogs);

  std::vector<std::size_t> needs;
  for (const Section& s : sections) needs.push_back(s.lines.size());
  const std::vector<std::size_t> line_shares = fair_shares(needs, kExcerptLines);
  std::size_t headers = 0;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    auto& lines = sections[i].lines;
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(line_shares[i]));
    headers += char_count(header(sections[i].name));
  }

  needs.clear();
  for (const Section& s : sections) {
    std::size_t chars = 0;
    for (const std::string& line : s.lines) chars += char_count(line) + 1;
    needs.push_back(chars);
  }
  const std::vector<std::size_t> char_shares = fair_shares(needs, kExcerptCharacters - std::min(headers, kExcerptCharacters));

  std::string out;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    out += header(sections[i].name);
    // The newest lines that fit the share; the newest alone is cut at its end
    // when even it does not fit.
    const auto& lines = sections[i].lines;
    std::size_t used = 0;
    std::size_t first = lines.size();
    while (first > 0) {
      const std::size_t cost = char_count(lines[first - 1]) + 1;
      if (used + cost > char_shares[i]) break;
      used += cost;
      --first;
    }
    if (first == lines.size() && !lines.empty() && char_shares[i] > 1) {
      out.append(first_chars(lines.back(), char_shares[i] - 1)).append("\n");
      continue;
    }
    for (std::size_t j = first; j < lines.size(); ++j) out.append(lines[j]).append("\n");
  }
  return out;
}

bool is_core_warning_or_error(std::string_view line) {
  const std::vector<std::string_view> pieces = text::split_white_space(line);
  if (!pieces.empty() && (pieces[0].starts_with("panic:") || pieces[0] == "fatal")) return true;
  // The level stands among the first words: after the zone, date and time
  // for sing-box ("+0000 2024-01-01 00:00:00 ERROR ..."), in brackets after
  // the date and time for Xray ("2024/01/01 00:00:00 [Warning] ...").
  for (std::size_t i = 0; i < pieces.size() && i < 4; ++i) {
    std::string word = text::ascii_lower(pieces[i]);
    if (word.starts_with("level=")) word.erase(0, 6);
    while (!word.empty() && (word.front() == '[' || word.front() == '"')) word.erase(0, 1);
    while (!word.empty() && (word.back() == ']' || word.back() == ':' || word.back() == '"')) word.pop_back();
    // The first level word decides; words after it are the message.
    if (word == "warn" || word == "warning" || word == "error" || word == "fatal" || word == "panic") return true;
    if (word == "trace" || word == "debug" || word == "info") return false;
  }
  return false;
}

std::string mask_hosts_and_addresses(std::string_view line) {
  std::string out;
  for (const std::string_view piece : text::split_white_space(line)) {
    if (!out.empty()) out += ' ';
    out += mask_piece(piece);
  }
  return out;
}

}  // namespace tovra::log
