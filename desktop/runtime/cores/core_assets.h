#pragma once
// The data files a core reads from its asset folder that the program does
// not ship: Xray's community lists (geosite.dat, geoip.dat), which a
// provider's routing rules name. They live in the data folder's core assets
// folder; a configuration that names one that is missing has it fetched
// before the core checks it, and is refused, naming the file, while it
// cannot be had.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "desktop/coreconfig/engine_table.h"

namespace tovra::runtime {

struct CoreRunPlan;

// Where the missing files come from (the shell wires the program's
// hardened downloader; tests give their own).
class CoreAssetSource {
 public:
  virtual ~CoreAssetSource() = default;
  // Whether this source knows where `name` is published.
  virtual bool provides(std::string_view name) const = 0;
  // Puts `name` into `folder` whole (no reader ever sees a part of it), or
  // says why it could not.
  virtual Status fetch(std::string_view name, const std::filesystem::path& folder) = 0;
};

// The core assets folder of a data folder's `core` folder.
std::filesystem::path core_assets_folder(const std::filesystem::path& core_dir);

using ProcessVariables = std::vector<std::pair<std::string, std::string>>;
// The variables a process of `core` runs with: its asset folder for a core
// that reads one (Xray), else none.
ProcessVariables core_process_variables(coreconfig::Core core, const std::filesystem::path& assets_dir);

// Every file that the plan's Xray configuration reads and the plan's assets
// folder lacks is fetched from `source`. Error: the first file that stays
// missing, named with the folder and why (no source, one that does not know
// the file, or its fetch's text).
Status ensure_core_assets(const CoreRunPlan& plan, CoreAssetSource* source);

}  // namespace tovra::runtime
