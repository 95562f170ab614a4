/*
 * Settles where a core's data files live, tells the core's process about that folder, and fills it
 * before a run. The Xray configuration in the plan decides which files are needed, and the first
 * one that cannot be had ends the start with an error.
 */
#include "desktop/runtime/cores/core_assets.h"

#include <system_error>

#include "common/json/reader.h"
#include "common/text/path_text.h"
#include "desktop/coreconfig/xray_assets.h"
#include "desktop/runtime/cores/core_run_plan.h"
#include "desktop/runtime/messages.h"

namespace tovra::runtime {

std::filesystem::path core_assets_folder(const CoreSearchRoots& roots) {
  return roots.elevated_files_dir.value_or(roots.core_dir) / coreconfig::kCoreAssetsFolder;
}

ProcessVariables core_process_variables(coreconfig::Core core, const std::filesystem::path& assets_dir) {
  const std::string_view variable = coreconfig::core_facts(core).asset_folder_variable;
  if (variable.empty() || assets_dir.empty()) return {};
  const Result<std::string> folder = text::path_text(assets_dir);
  // A folder that cannot be written as text gives no variable rather than an error.
  if (!folder) return {};
  return {{std::string(variable), *folder}};
}

Status ensure_core_assets(const CoreRunPlan& plan, CoreAssetSource* source, const AssetFetchBounds& bounds) {
  if (plan.engine == nullptr || plan.engine->sidecar != coreconfig::Core::Xray) return ok();
  TOVRA_ASSIGN(const json::Value config, json::parse(plan.text_of(coreconfig::Core::Xray)));
  const std::string shown = text::shown_path(plan.assets_dir);
  for (const std::string& name : coreconfig::xray_asset_files(config)) {
    std::error_code ec;
    // The error code keeps a failed lookup from throwing; such a file counts as missing and is
    // fetched, as is a name held by a folder.
    if (std::filesystem::is_regular_file(plan.assets_dir / text::utf8_path(name), ec)) continue;
    if (source == nullptr || !source->provides(name)) return fail(msg::xray_asset_unavailable(name, shown));
    if (Status fetched = source->fetch(name, plan.assets_dir, bounds); !fetched) {
      return fail(msg::xray_asset_not_fetched(name, shown, fetched.error().message));
    }
  }
  return ok();
}

}  // namespace tovra::runtime
