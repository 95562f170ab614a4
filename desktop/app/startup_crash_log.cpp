#include "desktop/app/startup_crash_log.h"

#include <cstdlib>
#include <exception>
#include <string>
#include <system_error>

#include "desktop/app/messages.h"
#include "desktop/log/app_log.h"
#include "platform/platform.h"

namespace tovra::app {
namespace {

// Set once before the handler is installed; read only by the handler.
std::filesystem::path& crash_logs_dir() {
  static std::filesystem::path dir;
  return dir;
}

void append_line(const std::filesystem::path& logs_dir, std::string_view location, std::string_view message) {
  std::string line = log::format_log_timestamp();
  line += " panic at ";
  line += location.empty() ? msg::kUnknownLocation : location;
  line += ": ";
  line += message.empty() ? msg::kUnknownPanic : message;
  line += '\n';
  (void)platform::append_to_file(logs_dir / std::string(msg::kCrashLogFileName), line);
}

[[noreturn]] void on_terminate() {
  std::string message;
  if (const std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
  }
  append_line(crash_logs_dir(), "", message);
  std::abort();
}

}  // namespace

void write_crash_line(const std::filesystem::path& logs_dir, std::string_view message, std::source_location where) {
  const std::string_view file = where.file_name();
  append_line(logs_dir, file.empty() ? std::string() : std::string(file) + ":" + std::to_string(where.line()),
              message);
}

void write_window_shell_failure(const std::filesystem::path& logs_dir, std::string_view error) {
  std::error_code ec;
  std::filesystem::create_directories(logs_dir, ec);
  std::string line = log::format_log_timestamp();
  line += ' ';
  line += msg::kWindowShellFailed;
  line += ": ";
  line += error;
  line += '\n';
  (void)platform::append_to_file(logs_dir / std::string(msg::kCrashLogFileName), line);
}

void install_crash_handler(const std::filesystem::path& logs_dir) {
  std::error_code ec;
  std::filesystem::create_directories(logs_dir, ec);
  crash_logs_dir() = logs_dir;
  std::set_terminate(on_terminate);
}

}  // namespace tovra::app
