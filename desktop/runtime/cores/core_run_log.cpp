#include "desktop/runtime/cores/core_run_log.h"

#include <algorithm>
#include <fstream>
#include <vector>

#include "common/text/text.h"
#include "desktop/runtime/cores/core_failure.h"
#include "desktop/runtime/messages.h"
#include "platform/platform.h"

namespace tovra::runtime {

std::uint64_t core_log_run_start(const std::filesystem::path& log) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(log, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

Result<std::string> read_run_tail(const std::filesystem::path& log, std::uint64_t run_start, std::size_t max_lines,
                                  std::size_t max_bytes) {
  std::ifstream in(log, std::ios::binary);
  if (!in) return fail(platform::os_error_text(platform::last_os_error()));
  in.seekg(0, std::ios::end);
  const auto end = static_cast<std::uint64_t>(std::max<std::streamoff>(in.tellg(), 0));
  std::uint64_t from = run_start <= end ? run_start : 0;
  if (end - from > max_bytes) from = end - max_bytes;
  std::string bytes(static_cast<std::size_t>(end - from), '\0');
  in.seekg(static_cast<std::streamoff>(from));
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));

  // A trailing line feed ends the last line rather than starting an empty one.
  std::string_view rest(bytes);
  if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  std::size_t start = 0;
  std::size_t pos = rest.size();
  for (std::size_t lines = 1; pos > 0; ++lines) {
    const std::size_t nl = rest.rfind('\n', pos - 1);
    if (nl == std::string_view::npos) break;
    if (lines == max_lines) {
      start = nl + 1;
      break;
    }
    pos = nl;
  }
  return std::string(rest.substr(start));
}

CoreStopReport describe_sing_box_stop(const platform::ExitStatus& status, std::string_view error_tail, bool early) {
  const std::string detail = error_tail.empty() ? std::string() : diagnose_core_failure(error_tail);
  const std::string lower = text::ascii_lower(detail);
  const auto has = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
  CoreStopReport report;
  if (has("access is denied") || has("permission denied") || has("rejected deprecated")) {
    report.ends_wanted_connection = true;
  } else {
    report.ends_wanted_connection = early || has("panic:");
  }
  const std::string_view shown = text::trim(detail);
  report.last_error = msg::sing_box_stopped(status.text(), shown.empty() ? std::string_view() : std::string_view(detail));
  return report;
}

}  // namespace tovra::runtime
