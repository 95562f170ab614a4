#pragma once
// The data files a core reads from its asset folder that the program does
// not ship: Xray's community lists (geosite.dat, geoip.dat), which a
// provider's routing rules name. They live in the data folder's core assets
// folder; a configuration that names one that is missing has it fetched
// before the core checks it, and is refused, naming the file, while it
// cannot be had.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "desktop/coreconfig/engine_table.h"
#include "desktop/runtime/cores/core_programs.h"

namespace tovra::runtime {

struct CoreRunPlan;

// What bounds the fetches of one start: a time they all share, and a flag
// whose raising ends one in flight at once (a Disconnect pressed meanwhile).
struct AssetFetchBounds {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // Not owned; none: only the deadline (and a quit) ends a fetch early.
  const std::atomic<bool>* cancel = nullptr;
};

// How long a start waits for the lists it lacks, all of them together.
inline constexpr std::chrono::seconds kAssetFetchLimit{60};

// Where the missing files come from (the shell wires the program's
// hardened downloader; tests give their own).
class CoreAssetSource {
 public:
  virtual ~CoreAssetSource() = default;
  // Whether this source knows where `name` is published.
  virtual bool provides(std::string_view name) const = 0;
  // Puts `name` into `folder` whole (no reader ever sees a part of it), or
  // says why it could not; gives up at `bounds`' deadline or once its flag
  // is raised.
  virtual Status fetch(std::string_view name, const std::filesystem::path& folder, const AssetFetchBounds& bounds) = 0;
};

// The core assets folder of these roots: in their elevated files folder
// when they have one, else in the data folder's `core` folder.
std::filesystem::path core_assets_folder(const CoreSearchRoots& roots);

using ProcessVariables = std::vector<std::pair<std::string, std::string>>;
// The variables a process of `core` runs with: its asset folder for a core
// that reads one (Xray), else none.
ProcessVariables core_process_variables(coreconfig::Core core, const std::filesystem::path& assets_dir);

// Every file that the plan's Xray configuration reads and the plan's assets
// folder lacks is fetched from `source`, within `bounds`. Error: the first
// file that stays missing, named with the folder and why (no source, one
// that does not know the file, or its fetch's text).
Status ensure_core_assets(const CoreRunPlan& plan, CoreAssetSource* source, const AssetFetchBounds& bounds);

}  // namespace tovra::runtime
