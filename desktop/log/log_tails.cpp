#include "desktop/log/log_tails.h"

#include <algorithm>
#include <numeric>

#include "common/text/text.h"
#include "desktop/log/redaction.h"
#include "desktop/log/support_masking.h"
#include "platform/platform.h"

namespace tovra::log {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kShownLines = 180;
constexpr std::size_t kExcerptLines = 300;
constexpr std::size_t kExcerptCharacters = 60000;
constexpr std::string_view kNoLogs = "No logs yet.\n";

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

// The lines of one file section of the excerpt, masked and redacted, newest
// last. Of a core's log only its warnings and errors.
std::vector<std::string> excerpt_lines(std::string_view name, const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    if (!is_core_log(name)) {
      out.push_back(redact_log_line(mask_support_line(line)));
      continue;
    }
    const std::string plain = text::strip_terminal_escapes(line);
    if (is_core_warning_or_error(plain)) out.push_back(redact_log_line(mask_support_line(plain)));
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> read_log_tail(const fs::path& file, std::size_t max_lines,
                                                      std::size_t max_bytes) {
  // A link in the logs folder is not followed and a FIFO there never holds
  // up the reader: only the folder's own regular files are logs.
  Result<platform::FileTail> tail = platform::read_regular_file_tail(file, max_bytes);
  if (!tail) return std::nullopt;
  const std::string& bytes = tail->bytes;
  const bool from_middle = tail->cut;

  std::string_view rest(bytes);
  if (from_middle) {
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

}  // namespace tovra::log
