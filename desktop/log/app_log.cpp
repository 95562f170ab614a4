#include "desktop/log/app_log.h"

#include <fstream>
#include <utility>

#include "common/text/text.h"
#include "desktop/log/redaction.h"
#include "platform/platform.h"

namespace tovra::log {

namespace {

constexpr std::int64_t kUnixEpochFiletime = 116444736000000000;
constexpr std::int64_t kTicksPerSecond = 10000000;
constexpr std::int64_t kTicksPerMillisecond = 10000;

void append_hex_escape(std::string& out, std::string_view prefix, unsigned value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xf];
}

}  // namespace

std::string escape_log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      append_hex_escape(out, "\\x", c, 2);
    } else if (c == 0xc2 && next(1) >= 0x80 && next(1) <= 0x9f) {
      // A C1 control, U+0080..U+009F.
      append_hex_escape(out, "\\u", next(1), 4);
      ++i;
    } else if (c == 0xe2 && ((next(1) == 0x80 && next(2) >= 0xa8 && next(2) <= 0xae) ||
                             (next(1) == 0x81 && next(2) >= 0xa6 && next(2) <= 0xa9))) {
      // Line and paragraph separators, bidi embeddings, overrides and
      // isolates (U+2028..U+202E, U+2066..U+2069): they would end the line
      // or turn the text around in a viewer.
      append_hex_escape(out, "\\u", 0x2000u | ((next(1) & 0x3fu) << 6) | (next(2) & 0x3fu), 4);
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string format_log_timestamp_from_filetime(std::int64_t filetime) {
  // Compared before subtracting, so the earliest times cannot overflow.
  if (filetime < kUnixEpochFiletime) return "0.000";
  const std::int64_t since_epoch = filetime - kUnixEpochFiletime;
  const std::int64_t millis = (since_epoch % kTicksPerSecond) / kTicksPerMillisecond;
  std::string out = std::to_string(since_epoch / kTicksPerSecond);
  out += '.';
  out += static_cast<char>('0' + millis / 100);
  out += static_cast<char>('0' + millis / 10 % 10);
  out += static_cast<char>('0' + millis % 10);
  return out;
}

std::string format_log_timestamp() {
  return format_log_timestamp_from_filetime(platform::precise_system_time_filetime());
}

void append_log_line(const std::filesystem::path& logs_dir, std::string_view text) {
  try {
    std::string line = format_log_timestamp();
    line += ' ';
    const std::string shown = escape_log_text(redact_log_text(text));
    constexpr std::string_view kCut = "\u2026";  // "…"
    if (line.size() + shown.size() + 1 > kAppLogLineBytes) {
      line += text::utf8_prefix(shown, kAppLogLineBytes - line.size() - kCut.size() - 1);
      line += kCut;
    } else {
      line += shown;
    }
    line += '\n';

    // One append write keeps concurrent lines whole.
    append_bounded_log(logs_dir / kAppLogFileName, line);
  } catch (...) {
    // Logging never fails its caller.
  }
}

std::filesystem::path rotated_log_path(const std::filesystem::path& file) {
  std::filesystem::path rotated = file;
  rotated += ".1";
  return rotated;
}

void append_bounded_log(const std::filesystem::path& file, std::string_view bytes, platform::FileAccess access) {
  try {
    for (const std::filesystem::path& p : {file.parent_path(), file}) {
      if (auto link = platform::is_link_or_reparse_point(p); !link || *link) return;
    }
    // A rename replaces whatever stands at the rotated name (a link
    // included) without writing through it. Two writers that both find the
    // file full may both move it: the second then moves a nearly empty file
    // over the first one's, which loses older lines but never lets the log
    // grow past its bound.
    std::error_code ec;
    if (const std::uintmax_t size = std::filesystem::file_size(file, ec);
        !ec && size + bytes.size() > kAppLogRotateBytes) {
      (void)platform::replace_file_durable(file, rotated_log_path(file));
    }
    (void)platform::append_to_file(file, bytes, access);
  } catch (...) {
    // Logging never fails its caller.
  }
}

void append_app_log(const std::filesystem::path& logs_dir, std::string text) {
  append_log_line(logs_dir, text);
}

}  // namespace tovra::log
