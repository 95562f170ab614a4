#include "common/wgconf/conf_lines.h"

#include "common/text/text.h"

namespace tovra::wgconf {
namespace {

std::string_view before_comment(std::string_view line, std::string_view marks) {
  return line.substr(0, line.find_first_of(marks));
}

}  // namespace

bool LineSplitter::next(std::string_view& line) {
  if (pos_ > text_.size()) return false;
  const std::size_t end = text_.find_first_of("\r\n", pos_);
  if (end == std::string_view::npos) {
    line = text_.substr(pos_);
    pos_ = text_.size() + 1;
    return true;
  }
  line = text_.substr(pos_, end - pos_);
  pos_ = end + 1;
  if (text_[end] == '\r' && pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
  return true;
}

bool LineReader::next(Line& out) {
  std::string_view raw;
  while (lines_.next(raw)) {
    std::string_view line = text::trim(raw);
    if (syntax_ == Syntax::conf) {
      if (line.empty() || line.front() == '#' || line.front() == ';') continue;
      if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
        out = Line{LineKind::header, line, {}, {}};
        return true;
      }
      line = before_comment(line, "#");
    } else {
      line = text::trim(before_comment(line, "#;"));
      if (line.empty()) continue;
      if (line.front() == '[') {
        out = Line{LineKind::header, line, {}, {}};
        return true;
      }
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    out = Line{LineKind::entry, {}, text::trim(line.substr(0, eq)), text::trim(line.substr(eq + 1))};
    return true;
  }
  return false;
}

std::optional<EndpointParts> split_endpoint(std::string_view value) {
  EndpointParts parts;
  std::string_view port;
  if (value.starts_with('[')) {
    const std::size_t close = value.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    parts.host = value.substr(1, close - 1);
    parts.bracketed = true;
    port = value.substr(close + 2);
  } else {
    const std::size_t colon = value.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    parts.host = value.substr(0, colon);
    if (parts.host.find(':') != std::string_view::npos) return std::nullopt;
    port = value.substr(colon + 1);
  }
  const std::optional<std::uint64_t> number = text::parse_plus_decimal(port, 65535);
  if (!number || *number == 0) return std::nullopt;
  parts.port = static_cast<std::uint16_t>(*number);
  return parts;
}

std::string_view strip_brackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return s;
}

std::string_view section_name(std::string_view header) { return text::trim(strip_brackets(header)); }

bool is_hook_key(std::string_view key) {
  return text::iequals_ascii(key, "preup") || text::iequals_ascii(key, "postup") ||
         text::iequals_ascii(key, "predown") || text::iequals_ascii(key, "postdown");
}

}  // namespace tovra::wgconf
