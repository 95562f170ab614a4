/*
 * Reduces the raw output of sing-box and Xray to a short text a user can read. Output is first
 * stripped of terminal escapes and made valid UTF-8, then either matched against known phrases or
 * reduced to the line that says most, and cut by characters. The phrases are the cores' own
 * wording, so a core that words an error differently falls through to the general message. Nothing
 * is kept between calls.
 */
#include "desktop/runtime/cores/core_failure.h"

#include <vector>

#include "common/json/reader.h"
#include "common/text/text.h"
#include "desktop/log/redaction.h"
#include "desktop/runtime/messages.h"

namespace tovra::runtime {

namespace {

constexpr std::size_t kPanicLineChars = 900;
constexpr std::size_t kDiagnosisLines = 18;
constexpr std::size_t kDiagnosisChars = 1600;
constexpr std::size_t kFirstErrorChars = 500;

// At most `limit` Unicode scalar values of valid UTF-8 `s`.
std::string cut_chars(std::string_view s, std::size_t limit) {
  // Steps over whole code points, so the byte position reached is a character boundary and the cut
  // leaves valid UTF-8.
  std::size_t pos = 0;
  for (std::size_t n = 0; n < limit && pos < s.size(); ++n) text::next_code_point(s, pos);
  return std::string(s.substr(0, pos));
}

// Lines split at "\n", a trailing "\r" removed from each; a final line
// feed ends the last line rather than starting an empty one.
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  // Only one final line feed is dropped: "a\n" gives one line, "a\n\n" gives "a" and an empty
  // line. Empty input still gives one empty line, so the result is never empty.
  if (s.ends_with('\n')) s.remove_suffix(1);
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = s.find('\n', start);
    std::string_view line = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

std::string lossy_utf8(std::string_view bytes) { return text::lossy_utf8(bytes); }

std::string strip_terminal_escapes(std::string_view text) { return text::strip_terminal_escapes(text); }

std::string diagnose_core_failure(std::string_view error_output) {
  const std::string c = lossy_utf8(strip_terminal_escapes(error_output));
  // Both phrases may stand on different lines, since the whole output is searched. The known
  // failures come before the panic and the plain excerpt, so a fixed explanation wins over raw
  // text.
  if (contains(c, "configure tun interface") && contains(c, "Access is denied")) {
    return msg::tun_needs_elevation();
  }
  if (contains(c, "initialize cache-file") && contains(c, "Access is denied")) return std::string(msg::kCacheFileDenied);
  if (contains(c, "tun-address-x") || contains(c, "inet4_address") || contains(c, "inet6_address")) {
    return std::string(msg::kDeprecatedTunFields);
  }
  if (contains(c, "legacy special outbounds")) return std::string(msg::kLegacySpecialOutbounds);
  if (contains(c, "WireGuard is not included in this build")) return std::string(msg::kSingBoxWithoutWireGuard);
  const std::vector<std::string_view> lines = split_lines(c);
  if (contains(c, "panic:")) {
    for (std::string_view line : lines) {
      if (contains(line, "panic:")) return cut_chars(line, kPanicLineChars);
    }
  }
  std::string joined;
  for (std::size_t i = 0; i < lines.size() && i < kDiagnosisLines; ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  return cut_chars(joined, kDiagnosisChars);
}

std::optional<std::string> diagnose_run_refusal(std::string_view error_output) {
  // sing-box's run reads the file ("read config at", "decode config at")
  // and builds the service from it ("create service: ", which is all its
  // check does) before it opens anything; what it cannot start says
  // "start service: ".
  constexpr std::string_view kWrapper = "create service: ";
  // The lines below are views into this copy, so it must stay unchanged until the wrapper is cut
  // out.
  std::string c = strip_terminal_escapes(error_output);
  for (std::string_view line : split_lines(c)) {
    // Log lines before the fatal one are passed over, and the first fatal line alone decides:
    // "start service: " there means the configuration was accepted, hence no refusal.
    if (!line.starts_with("FATAL[")) continue;
    const std::size_t tag_end = line.find("] ");
    if (tag_end == std::string_view::npos) return std::nullopt;
    const std::string_view said = line.substr(tag_end + 2);
    if (said.starts_with("read config at ") || said.starts_with("decode config at ")) {
      return diagnose_core_failure(c);
    }
    if (!said.starts_with(kWrapper)) return std::nullopt;
    // The offset of the message within the copy is where the wrapper begins: "FATAL[0000] create
    // service: x" becomes "FATAL[0000] x". The erase invalidates the views, so the function
    // returns without using them again.
    c.erase(static_cast<std::size_t>(said.data() - c.data()), kWrapper.size());
    return diagnose_core_failure(c);
  }
  return std::nullopt;
}

std::string xhttp_probe_failure_message(std::string_view probe_error) {
  constexpr std::string_view kMarker = "xray runtime category: ";
  const std::string lower = text::ascii_lower(probe_error);
  std::string category;
  if (const std::size_t at = lower.find(kMarker); at != std::string::npos) {
    std::string_view rest = std::string_view(lower).substr(at + kMarker.size());
    // Cuts at a repeated marker. Without this, two markers in a row would give "xray" as the
    // category instead of falling back to "data-plane".
    if (const std::size_t again = rest.find(kMarker); again != std::string_view::npos) rest = rest.substr(0, again);
    const auto words = text::split_white_space(rest);
    if (!words.empty()) {
      std::string_view word = words.front();
      // Only the ends of the word are trimmed: "(http-400)," becomes "http-400". A word of nothing
      // but punctuation ends up empty and takes the fallback.
      const auto keep = [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-';
      };
      while (!word.empty() && !keep(word.front())) word.remove_prefix(1);
      while (!word.empty() && !keep(word.back())) word.remove_suffix(1);
      category = std::string(word);
    }
  }
  if (category.empty()) category = "data-plane";
  // Skipping the five characters of "http-" leaves the bare status, "400" or "405", for the
  // message.
  if (category == "http-400" || category == "http-405") return msg::xhttp_endpoint_rejected(category.substr(5));
  return msg::xhttp_probe_failed(category);
}

namespace {

bool reports_error(std::string_view line) {
  // Matches parts of words, so "failed" and "errors" count too.
  const std::string lower = text::ascii_lower(line);
  for (std::string_view word : {"fail", "error", "fatal", "panic", "invalid"}) {
    if (contains(lower, word)) return true;
  }
  return false;
}

// The first (or the last) line that reports an error, else the last
// non-empty line.
std::string error_line(std::string_view output, bool first) {
  const std::string c = lossy_utf8(strip_terminal_escapes(output));
  std::string_view last;
  std::string_view last_error;
  for (std::string_view line : split_lines(c)) {
    line = text::trim(line);
    if (line.empty()) continue;
    last = line;
    if (!reports_error(line)) continue;
    if (first) return cut_chars(line, kFirstErrorChars);
    last_error = line;
  }
  // Reached when the last error was asked for or no line reported one. The cut also copies the
  // text out of the local string that the views point into.
  return cut_chars(last_error.empty() ? last : last_error, kFirstErrorChars);
}

}  // namespace

namespace {

// The innermost cause of Xray's chain ("a > b > c" gives "c"), without the
// name of the package that reported it ("infra/conf: ").
std::string_view innermost_cause(std::string_view line) {
  const std::size_t last = line.rfind(" > ");
  std::string_view cause = last == std::string_view::npos ? line : line.substr(last + 3);
  if (const std::size_t colon = cause.find(": "); colon != std::string_view::npos) {
    const std::string_view source = cause.substr(0, colon);
    // A slash and no space mark a package name: "infra/conf: bad key" gives "bad key", while "open
    // /etc/x: no such file" keeps its prefix because of the space.
    if (source.find('/') != std::string_view::npos && source.find(' ') == std::string_view::npos) {
      cause.remove_prefix(colon + 2);
    }
  }
  return text::trim(cause);
}

// Xray 26.7 and later name the list file in a middle step of the chain
// ("... > common/geodata: failed to check code CN from geosite.dat > EOF"):
// that step, without its source, and the steps after it; empty when no step
// names `file`.
std::string_view geodata_step(std::string_view line, std::string_view lower, std::string_view file) {
  // Searched in the lowercased line but used as an offset into the original; this holds because
  // ASCII lowering keeps every byte in place. The file name must be given in lower case.
  const std::size_t at = lower.find(std::string("from ") + std::string(file));
  if (at == std::string_view::npos) return {};
  // The nearest separator before the match starts the step, and everything after it is kept, so a
  // final "> EOF" stays in the message. With no separator the step starts at the beginning of the
  // line.
  const std::size_t before = line.rfind(" > ", at);
  std::string_view step = line.substr(before == std::string_view::npos ? 0 : before + 3);
  if (const std::size_t colon = step.find(": "); colon != std::string_view::npos && colon < at) {
    const std::string_view source = step.substr(0, colon);
    if (source.find('/') != std::string_view::npos && source.find(' ') == std::string_view::npos) {
      step.remove_prefix(colon + 2);
    }
  }
  return text::trim(step);
}

}  // namespace

std::string xray_refusal_message(std::string_view first_line) {
  const std::string lower = text::ascii_lower(first_line);
  const std::string_view cause = innermost_cause(first_line);
  // The named parts are tried before the general message, which shows the whole line because no
  // part of it was recognised.
  if (contains(lower, "failed to build xhttp config") || contains(lower, "failed to build splithttp config")) {
    return msg::xhttp_config_invalid(cause);
  }
  if (contains(lower, "failed to build reality config")) return msg::reality_config_invalid(cause);
  if (contains(lower, "failed to load geosite")) return msg::xray_rule_data_unavailable("geosite", cause);
  if (contains(lower, "failed to load geoip")) return msg::xray_rule_data_unavailable("geoip", cause);
  for (const std::string_view kind : {"geosite", "geoip"}) {
    const std::string_view step = geodata_step(first_line, lower, std::string(kind) + ".dat");
    if (!step.empty()) return msg::xray_rule_data_unavailable(kind, step);
  }
  return msg::xray_config_invalid(first_line);
}

std::string first_error_line(std::string_view output) { return error_line(output, true); }

std::string last_error_line(std::string_view output) { return error_line(output, false); }

std::string ended_core_reason(std::string_view output_tail, std::string_view error_tail) {
  // The line feed keeps the end of one stream from joining the start of the other. If the error
  // log reports no error, an error line from the standard output is still found.
  std::string line = last_error_line(std::string(output_tail) + "\n" + std::string(error_tail));
  // A line that does not parse, such as one cut at 500 characters, or that has no "msg" is kept as
  // it stands.
  if (line.starts_with('{')) {
    if (const Result<json::Value> parsed = json::parse(line); parsed && parsed->is_object()) {
      if (const std::string* said = parsed->get_string("msg")) {
        std::string readable = *said;
        if (const std::string* error = parsed->get_string("error")) readable += ": " + *error;
        line = std::move(readable);
      }
    }
  }
  // Redaction comes last, so it also covers the text taken out of a structured line.
  return log::redact_log_text(line);
}

}  // namespace tovra::runtime
