#include "desktop/shell/base/app_log.h"

#include <fstream>
#include <utility>

#include "desktop/shell/base/redaction.h"
#include "platform/platform.h"

namespace tovra::shell {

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

    // Unbuffered append stream: the whole line goes out in one write(2) on a
    // file opened with O_APPEND, which keeps concurrent lines whole. The
    // stream takes the path as it is (wide on Windows), unlike fopen.
    std::ofstream file;
    file.rdbuf()->pubsetbuf(nullptr, 0);
    file.open(logs_dir / kAppLogFileName, std::ios::out | std::ios::app | std::ios::binary);
    if (!file.is_open()) return;
    file.write(line.data(), static_cast<std::streamsize>(line.size()));
  } catch (...) {
    // Logging never fails its caller.
  }
}

void append_app_log(const std::filesystem::path& logs_dir, std::string text) {
  append_log_line(logs_dir, text);
}

}  // namespace tovra::shell
