#include "desktop/log/app_log.h"

#include <fstream>
#include <utility>

#include "desktop/log/redaction.h"
#include "platform/platform.h"

namespace tovra::log {

namespace {

constexpr std::int64_t kUnixEpochFiletime = 116444736000000000;
constexpr std::int64_t kTicksPerSecond = 10000000;
constexpr std::int64_t kTicksPerMillisecond = 10000;

}  // namespace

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
    line += redact_log_text(text);
    line += '\n';

    // Never through a link planted as the folder or the file: the line
    // would land wherever it points. One append write keeps concurrent lines
    // whole; errors are ignored.
    const std::filesystem::path file = logs_dir / kAppLogFileName;
    for (const std::filesystem::path& p : {logs_dir, file}) {
      if (auto link = platform::is_link_or_reparse_point(p); !link || *link) return;
    }
    (void)platform::append_to_file(file, line);
  } catch (...) {
    // Logging never fails its caller.
  }
}

void append_app_log(const std::filesystem::path& logs_dir, std::string text) {
  append_log_line(logs_dir, text);
}

}  // namespace tovra::log
