#include "desktop/runtime/cores/stale_cores.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>

#include "common/text/path_text.h"
#include "desktop/runtime/cores/core_files_folder.h"
#include "platform/process_scan.h"

namespace tovra::runtime {

namespace {

using namespace std::chrono_literals;

constexpr auto kEndLimit = 2s;

std::string name_text(const std::filesystem::path& p) { return text::shown_path(p.filename()); }

}  // namespace

void kill_stale_cores(CoreRegistry& registry, std::span<const std::int64_t> keep) {
  for (const RegisteredCore& core : registry.entries()) {
    if (std::find(keep.begin(), keep.end(), core.pid) != keep.end()) continue;
    auto ended = platform::end_process_running(core.pid, core.image, kEndLimit);
    // Ended, or no longer running that file: either way it is nobody's core
    // now. A failed check keeps the entry for the next clean-up.
    if (ended) registry.remove(core.pid);
  }
}

bool is_probe_leftover_name(std::string_view name) {
  if (name.starts_with("tovra-check-") && name.ends_with(".json")) return true;
  return name.starts_with("tovra-") && name.find("-ping-") != std::string_view::npos;
}

StartupCleanupReport kill_stale_cores_at_startup(std::span<const CoreProgram> programs, const CoreSearchRoots& roots,
                                                 const std::filesystem::path& config_dir) {
  StartupCleanupReport report;
  // The cores were handed the folder by the path its check found.
  const Result<std::filesystem::path> checked = check_core_files_folder(config_dir);
  const std::filesystem::path& folder = checked ? *checked : config_dir;
  for (const CoreProgram& program : programs) {
    CoreLocator locator(program);
    // A fresh locator checks what it finds: no second hash of the file. A
    // process running a file that fails the check is not this build's; one
    // running a sealed copy is, whatever became of the file since: copies
    // are run only once their bytes passed the check.
    const CoreLocator::Found found = locator.find(roots);
    const std::filesystem::path verified_file = found.verified ? found.path : std::filesystem::path();
    // A process that began after the scan holds a reused id: not a stray.
    const auto scanned_at = std::chrono::system_clock::now();
    const platform::LeftCoreQuery query{verified_file, core_copy_name(program), folder};
    auto strays = platform::find_processes_running(query);
    if (!strays) continue;
    for (const platform::FoundProcess& stray : *strays) {
      auto ended = platform::end_process_running(stray.pid, stray.image, kEndLimit, scanned_at);
      if (ended && *ended) ++report.cores_ended;
    }
  }
  std::error_code ec;
  std::vector<std::filesystem::path> leftovers;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_probe_leftover_name(name_text(it->path()))) leftovers.push_back(it->path());
  }
  for (const auto& path : leftovers) {
    std::error_code rm;
    // remove_all does not follow a link: a planted one goes, its target stays.
    if (std::filesystem::remove_all(path, rm) > 0 && !rm) ++report.leftovers_removed;
  }
  return report;
}

StartupCleanupReport kill_stale_cores_at_startup(const CoreSearchRoots& roots, const std::filesystem::path& config_dir) {
  return kill_stale_cores_at_startup(pinned_core_programs(), roots, config_dir);
}

}  // namespace tovra::runtime
