#pragma once
// The program scan behind the per-application rules: programs found on this
// machine, each with a display name and its path, marked when a rule of the
// settings already names that path. The scan only reads and stays within a
// time limit, so the interface gets a list before its own limit passes.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "desktop/state/records/app_rule.h"
#include "desktop/state/store/app_state.h"
#include "platform/app_sources.h"

namespace tovra::shell {

struct ScannedApp {
  std::string name;
  std::string path;
  bool selected = false;
  std::optional<std::string> mode;  // the rule's, when selected
};

// The interface gives the scan 12 s; this leaves it room for the reply.
inline constexpr std::chrono::milliseconds kAppScanTimeLimit{8000};
inline constexpr std::size_t kScannedAppLimit = 600;

// The compact JSON array of {"name", "path", "selected", "mode"} objects,
// their keys in that order.
std::string scanned_apps_json(const std::vector<ScannedApp>& apps);

// The program a DisplayIcon value names: the text before its first comma
// (an icon index follows it), trimmed, without the double quotes at either
// end, trimmed again.
std::string display_icon_program(std::string_view value);

// A program's display name from its file name: the name without a final
// ".exe" (any case), underscores as blanks; "App" when the name is not text.
std::string program_name_from_file(const std::filesystem::path& file);

// The key paths are compared by: full Unicode lower-casing, as the rules'
// paths are.
std::string path_key(std::string_view path);

// Gathers the sources in order (folder walk, installed programs, shortcuts,
// registered paths, processes, PATH folders, built-ins), the first source to
// find a path giving its name; then sorts by lower-cased name (after the
// programs of menu entries, where the sources ask for that) and keeps the
// first 600. Paths compare without regard to case. Sources still running at
// `deadline` stop where they are.
std::vector<ScannedApp> scan_installed_apps(const std::vector<state::AppRule>& rules, platform::AppSources& sources,
                                            std::chrono::steady_clock::time_point deadline);

// The command body: the settings' rules copied, then the scan.
std::vector<ScannedApp> scan_apps(state::TovraAppState& state, platform::AppSources& sources);

}  // namespace tovra::shell
