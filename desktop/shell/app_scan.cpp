#include "desktop/shell/app_scan.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "common/text/path_text.h"
#include "common/json/object_writer.h"
#include "common/text/text.h"

namespace tovra::shell {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRootDepth = 6;
constexpr int kInstallLocationDepth = 2;
constexpr std::size_t kRootsLimit = 800;
constexpr std::size_t kWalkLimit = 900;
constexpr std::size_t kLateSourceLimit = 1200;
constexpr std::size_t kPathFolderEntries = 80;
constexpr std::string_view kFallbackName = "App";

// Folders no walk enters: store apps, shared components, SDKs, installers.
constexpr std::array<std::string_view, 5> kSkippedFolderWords = {"windowsapps", "microsoft shared", "windows kits",
                                                                 "installer", "uninstall"};

std::string blanks_for_underscores(std::string s) {
  std::replace(s.begin(), s.end(), '_', ' ');
  return s;
}

// Paths found so far, each once without regard to case; the first finder's
// name stays.
struct Found {
  std::string path;
  std::string name;
  bool menu_entry = false;  // found by a menu entry (a shortcut)
};

class Collection {
 public:
  void add(std::string path, std::string name, bool menu_entry = false) {
    auto [it, inserted] = index_.try_emplace(path_key(path), entries_.size());
    if (inserted) entries_.push_back({std::move(path), std::move(name), menu_entry});
  }
  std::size_t size() const { return entries_.size(); }
  std::vector<Found>& entries() { return entries_; }

 private:
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<Found> entries_;
};

class Scan {
 public:
  Scan(platform::AppSources& sources, Clock::time_point deadline) : sources_(sources), deadline_(deadline) {}

  bool full(std::size_t limit) const { return collection_.size() > limit || Clock::now() >= deadline_; }
  platform::ScanStop stop_at(std::size_t limit) const {
    return [this, limit] { return full(limit); };
  }

  void walk(const fs::path& folder, int depth) {
    if (depth == 0 || full(kWalkLimit)) return;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec || full(kWalkLimit)) return;
      const fs::directory_entry& entry = *it;
      std::error_code kind_ec;
      if (entry.is_directory(kind_ec)) {
        const auto name = text::path_text(entry.path().filename());
        if (!name) continue;
        const std::string lower = text::unicode_lower(*name);
        const bool skipped = std::any_of(kSkippedFolderWords.begin(), kSkippedFolderWords.end(),
                                         [&](std::string_view w) { return lower.find(w) != std::string::npos; });
        if (!skipped) walk(entry.path(), depth - 1);
      } else if (sources_.is_program_file(entry)) {
        add_file(entry.path());
      }
    }
  }

  void add_file(const fs::path& file) {
    auto path = text::path_text(file);
    if (path) collection_.add(std::move(*path), program_name_from_file(file));
  }

  // The executable test: the source's path text as it came.
  void add_checked(const std::string& path, std::string name, bool menu_entry = false) {
    if (sources_.is_program(path)) collection_.add(path, std::move(name), menu_entry);
  }

  void installed_programs() {
    for (const platform::InstalledProgramEntry& entry : sources_.installed_programs(stop_at(kWalkLimit))) {
      if (full(kWalkLimit)) return;
      const std::string name(text::trim(entry.display_name.value_or("")));
      if (name.empty()) continue;
      if (entry.display_icon) add_checked(display_icon_program(*entry.display_icon), name);
      if (entry.install_location) {
        const fs::path folder = text::utf8_path(text::trim(*entry.install_location));
        std::error_code ec;
        if (!folder.empty() && fs::is_directory(folder, ec)) walk(folder, kInstallLocationDepth);
      }
    }
  }

  void named(const std::vector<platform::NamedProgram>& programs, std::size_t limit, bool menu_entries = false) {
    for (const platform::NamedProgram& program : programs) {
      if (full(limit)) return;
      add_checked(program.path.value_or(""), program.name.value_or(std::string(kFallbackName)), menu_entries);
    }
  }

  void registered_app_paths() {
    for (const platform::NamedProgram& program : sources_.registered_app_paths(stop_at(kLateSourceLimit))) {
      if (full(kLateSourceLimit)) return;
      const std::string value = program.path.value_or("");
      std::string_view path = value;
      while (path.starts_with('"')) path.remove_prefix(1);
      while (path.ends_with('"')) path.remove_suffix(1);
      std::string name = program.name.value_or(std::string(kFallbackName));
      while (name.ends_with(".exe")) name.resize(name.size() - 4);
      add_checked(std::string(path), blanks_for_underscores(std::move(name)));
    }
  }

  void path_folders() {
    for (const fs::path& folder : sources_.path_folders()) {
      if (full(kLateSourceLimit)) return;
      std::error_code ec;
      fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
      if (ec) continue;
      // The limit is not tested within one folder, so a folder adds at most
      // its first 80 entries.
      for (std::size_t read = 0; it != fs::directory_iterator() && read < kPathFolderEntries; it.increment(ec)) {
        if (ec) break;
        ++read;
        if (sources_.is_program_file(*it)) add_file(it->path());
      }
    }
  }

  void run() {
    for (const fs::path& root : sources_.program_folders()) {
      walk(root, kRootDepth);
      if (full(kRootsLimit)) break;
    }
    installed_programs();
    named(sources_.shortcuts(stop_at(kWalkLimit)), kWalkLimit, true);
    registered_app_paths();
    named(sources_.running_processes(stop_at(kLateSourceLimit)), kLateSourceLimit);
    path_folders();
    // The few built-ins come last and always get their turn.
    for (const platform::NamedProgram& program : sources_.built_in_programs()) {
      add_checked(program.path.value_or(""), program.name.value_or(std::string(kFallbackName)));
    }
  }

  Collection& collection() { return collection_; }

 private:
  platform::AppSources& sources_;
  const Clock::time_point deadline_;
  Collection collection_;
};

}  // namespace

std::string scanned_apps_json(const std::vector<ScannedApp>& apps) {
  std::string out;
  json::write_array(out, apps, -1, [](std::string& o, const ScannedApp& app, int level) {
    json::ObjectWriter w(o, level);
    w.string("name", app.name);
    w.string("path", app.path);
    w.boolean("selected", app.selected);
    w.optional_string("mode", app.mode);
    w.finish();
  });
  return out;
}

std::string display_icon_program(std::string_view value) {
  const std::size_t comma = value.find(',');
  std::string_view program = text::trim(value.substr(0, comma));
  while (program.starts_with('"')) program.remove_prefix(1);
  while (program.ends_with('"')) program.remove_suffix(1);
  return std::string(text::trim(program));
}

std::string program_name_from_file(const fs::path& file) {
  auto name = text::path_text(file.filename());
  if (!name) return std::string(kFallbackName);
  if (name->size() > 4 && text::iequals_ascii(std::string_view(*name).substr(name->size() - 4), ".exe")) {
    name->resize(name->size() - 4);
  }
  return blanks_for_underscores(std::move(*name));
}

std::string path_key(std::string_view path) { return text::unicode_lower(path); }

std::vector<ScannedApp> scan_installed_apps(const std::vector<state::AppRule>& rules, platform::AppSources& sources,
                                            Clock::time_point deadline) {
  std::unordered_map<std::string, std::string> modes;  // a later rule replaces an earlier one
  for (const state::AppRule& rule : rules) modes[path_key(rule.path)] = rule.mode;

  Scan scan(sources, deadline);
  scan.run();

  // Sorted by (whether it comes after the menu entries, lower-cased name).
  const bool menu_first = sources.menu_entries_first();
  std::vector<std::pair<std::pair<bool, std::string>, ScannedApp>> keyed;
  keyed.reserve(scan.collection().size());
  for (Found& found : scan.collection().entries()) {
    ScannedApp app{std::move(found.name), std::move(found.path), false, std::nullopt};
    if (const auto it = modes.find(path_key(app.path)); it != modes.end()) {
      app.selected = true;
      app.mode = it->second;
    }
    std::pair<bool, std::string> sort_key{menu_first && !found.menu_entry, text::unicode_lower(app.name)};
    keyed.emplace_back(std::move(sort_key), std::move(app));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<ScannedApp> out;
  out.reserve(std::min(keyed.size(), kScannedAppLimit));
  for (auto& entry : keyed) {
    if (out.size() == kScannedAppLimit) break;
    out.push_back(std::move(entry.second));
  }
  return out;
}

std::vector<ScannedApp> scan_apps(state::TovraAppState& state, platform::AppSources& sources) {
  const std::vector<state::AppRule> rules =
      state.data.with([](const state::AppStateData& d) { return d.settings.app_rules; });
  return scan_installed_apps(rules, sources, Clock::now() + kAppScanTimeLimit);
}

}  // namespace tovra::shell
