#include "platform/posix/process_identity.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

#include "common/text/text.h"
#include "platform/platform.h"

namespace tovra::platform {

std::optional<std::uint64_t> process_start_ticks(pid_t pid) {
  const Result<std::string> stat_text = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat_text) return std::nullopt;
  // The name in parentheses may hold blanks: the fields are counted after
  // its end; the start is field 22.
  const std::size_t close = stat_text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::size_t at = close + 2;
  for (int field = 3; field < 22 && at < stat_text->size(); ++field) {
    at = stat_text->find(' ', at);
    if (at == std::string::npos) return std::nullopt;
    ++at;
  }
  std::uint64_t ticks = 0;
  if (at >= stat_text->size() ||
      std::from_chars(stat_text->data() + at, stat_text->data() + stat_text->size(), ticks).ec != std::errc()) {
    return std::nullopt;
  }
  return ticks;
}

std::optional<ProcessIdentity> process_identity(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  struct stat image {};
  // A zombie has no image any more.
  if (::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &image) != 0) return std::nullopt;
  const std::optional<std::uint64_t> ticks = process_start_ticks(pid);
  if (!ticks) return std::nullopt;
  return ProcessIdentity{*ticks, static_cast<std::uint64_t>(image.st_dev), static_cast<std::uint64_t>(image.st_ino)};
}

std::string current_boot_id() {
  const Result<std::string> text = read_file("/proc/sys/kernel/random/boot_id");
  if (!text) return {};
  return std::string(text::trim(*text));
}

UniqueFd pin_process(pid_t pid, const ProcessIdentity& identity) {
  if (pid <= 0) return UniqueFd();
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid()) return UniqueFd();
  // Looked at while the descriptor pins the process: a later process that
  // got the id cannot pass for it now.
  if (process_identity(pid) != identity) return UniqueFd();
  return pidfd;
}

bool signal_pinned(const UniqueFd& pidfd, int signal) {
  return pidfd.valid() && ::syscall(SYS_pidfd_send_signal, pidfd.get(), signal, nullptr, 0) == 0;
}

}  // namespace tovra::platform
