#pragma once
// The clean-up of cores that outlived their owner. It ends only this
// program's own cores: those in the registry of cores it started, and at
// start-up the strays that run one of this build's verified core files or
// a sealed copy of one on this data folder's configurations. The temporary cores of a running ping are in neither, so a connect
// never ends them.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "desktop/runtime/cores/core_programs.h"
#include "desktop/runtime/cores/core_registry.h"

namespace tovra::runtime {

// Ends each registered core that still runs what it was started from (its
// file or sealed copy), except those in `keep` (the cores of a start in progress or of the running
// connection); its tree first, then itself, waiting up to 2 s for each.
// Entries whose process is gone leave the registry. Never fails.
void kill_stale_cores(CoreRegistry& registry, std::span<const std::int64_t> keep);

struct StartupCleanupReport {
  std::size_t cores_ended = 0;
  std::size_t leftovers_removed = 0;  // files and folders
};

// Once at start-up, before any core of this run: ends every process of this
// user that runs the located and verified file of one of `programs` (a file
// that fails the check is not this build's, and its processes are left
// alone), or a sealed copy of one (its core_copy_name: only checked bytes
// are ever copied and run, whatever became of the file since) started on a
// configuration in `config_dir` (another data folder's cores are not this
// run's), and removes
// what interrupted pings and checks left in `config_dir` (tovra-*-ping-*
// files and folders, tovra-check-*.json). Never fails.
StartupCleanupReport kill_stale_cores_at_startup(std::span<const CoreProgram> programs, const CoreSearchRoots& roots,
                                                 const std::filesystem::path& config_dir);
// The same for this build's three cores.
StartupCleanupReport kill_stale_cores_at_startup(const CoreSearchRoots& roots, const std::filesystem::path& config_dir);

// Whether a name in the config folder is a leftover of a ping or a check.
bool is_probe_leftover_name(std::string_view name);

}  // namespace tovra::runtime
