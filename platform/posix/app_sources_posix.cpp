// Linux has no installed-program registry or shortcut files; its menus are
// the desktop entries of the XDG application folders, which stand in for
// the Start menu's shortcuts here. Running programs come from /proc.

#include <algorithm>
#include <set>
#include <system_error>

#include "common/text/text.h"
#include "platform/app_sources.h"
#include "platform/platform.h"

namespace tovra::platform {
namespace {

namespace fs = std::filesystem;

// Desktop entries may sit in sub-folders of an application folder.
constexpr int kEntryFolderDepth = 4;
// A real desktop entry, with every translation of its name, is a few tens of
// kilobytes at most; a larger file is no entry worth reading whole, and a
// longer line no key of one.
constexpr std::size_t kEntryByteLimit = 256 * 1024;
constexpr std::size_t kEntryLineLimit = 8 * 1024;

bool is_executable_file(const fs::path& path) { return has_execute_permission(path); }

// The path with its links resolved (as far as it exists), so that one file is
// named one way; the path as given when it cannot be resolved.
fs::path resolved_path(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(path, ec);
  return ec || resolved.empty() ? path : resolved;
}

std::vector<fs::path> split_path_variable(std::string_view value) {
  std::vector<fs::path> folders;
  for (std::size_t pos = 0; pos <= value.size();) {
    std::size_t colon = value.find(':', pos);
    if (colon == std::string_view::npos) colon = value.size();
    const std::string_view folder = value.substr(pos, colon - pos);
    // An empty or relative entry would mean the current folder: not a place
    // programs are installed in.
    if (!folder.empty() && folder.front() == '/') folders.emplace_back(folder);
    pos = colon + 1;
  }
  return folders;
}

std::vector<fs::path> application_folders() {
  std::vector<fs::path> out;
  const std::optional<std::string> home = get_env("HOME");
  const std::optional<std::string> data_home = get_env("XDG_DATA_HOME");
  if (data_home && !data_home->empty() && data_home->front() == '/') {
    out.push_back(fs::path(*data_home) / "applications");
  } else if (home && !home->empty()) {
    out.push_back(fs::path(*home) / ".local" / "share" / "applications");
  }
  std::optional<std::string> data_dirs = get_env("XDG_DATA_DIRS");
  if (!data_dirs || data_dirs->empty()) data_dirs = "/usr/local/share/:/usr/share/";
  for (const fs::path& dir : split_path_variable(*data_dirs)) out.push_back(dir / "applications");
  return out;
}

// "ru_RU.UTF-8@latin" -> {"ru_RU", "ru"}: the Name[...] keys to try first.
std::vector<std::string> locale_keys() {
  std::optional<std::string> locale;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    locale = get_env(name);
    if (locale && !locale->empty()) break;
  }
  if (!locale || locale->empty() || *locale == "C" || *locale == "POSIX") return {};
  std::string base = locale->substr(0, locale->find_first_of(".@"));
  std::vector<std::string> keys{base};
  if (const std::size_t cut = base.find('_'); cut != std::string::npos) keys.push_back(base.substr(0, cut));
  return keys;
}

// The value's escapes of the desktop entry format: \s \n \t \r \\.
std::string unescape_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    switch (value[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: out += '\\'; out += value[i]; break;
    }
  }
  return out;
}

// The words of an Exec line: blanks separate them; a word in double quotes
// may hold blanks, and there a backslash escapes the next character.
std::vector<std::string> exec_words(std::string_view exec) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < exec.size()) {
    while (i < exec.size() && exec[i] == ' ') ++i;
    if (i == exec.size()) break;
    std::string word;
    if (exec[i] == '"') {
      for (++i; i < exec.size() && exec[i] != '"'; ++i) {
        if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
        word += exec[i];
      }
      ++i;  // the closing quote
    } else {
      while (i < exec.size() && exec[i] != ' ') word += exec[i++];
    }
    words.push_back(std::move(word));
  }
  return words;
}

class PosixAppSources final : public AppSources {
 public:
  std::vector<fs::path> program_folders() override { return {}; }
  std::vector<InstalledProgramEntry> installed_programs(const ScanStop&) override { return {}; }
  std::vector<NamedProgram> registered_app_paths(const ScanStop&) override { return {}; }
  std::vector<NamedProgram> built_in_programs() override { return {}; }

  // Resolved before they are compared: with a merged /usr, /bin and
  // /usr/bin are one folder, and its programs would be listed twice.
  std::vector<fs::path> path_folders() override {
    std::vector<fs::path> out;
    std::set<fs::path> seen;
    for (const fs::path& folder : split_path_variable(get_env("PATH").value_or(""))) {
      const fs::path resolved = resolved_path(folder);
      if (resolved.filename() == "sbin" || !seen.insert(resolved).second) continue;
      out.push_back(resolved);
    }
    return out;
  }

  bool menu_entries_first() const override { return true; }

  std::vector<NamedProgram> shortcuts(const ScanStop& stop) override {
    const std::vector<std::string> locales = locale_keys();
    std::vector<NamedProgram> out;
    std::set<std::string> seen_ids;  // an earlier folder's entry hides a later one of the same id
    for (const fs::path& folder : application_folders()) {
      std::error_code ec;
      fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
      if (ec) continue;
      for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec || stop()) break;
        if (it.depth() >= kEntryFolderDepth) it.disable_recursion_pending();
        std::error_code kind_ec;
        if (it->path().extension() != ".desktop" || !it->is_regular_file(kind_ec)) continue;
        std::string id = fs::relative(it->path(), folder, kind_ec).string();
        std::replace(id.begin(), id.end(), '/', '-');
        if (!seen_ids.insert(id).second) continue;
        if (auto program = read_entry(it->path(), locales)) out.push_back(std::move(*program));
      }
      if (stop()) break;
    }
    return out;
  }

  std::vector<NamedProgram> running_processes(const ScanStop& stop) override {
    std::set<std::string> paths;  // sorted, each once
    std::error_code ec;
    fs::directory_iterator it("/proc", ec);
    if (ec) return {};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec || stop()) break;
      const std::string pid = it->path().filename().string();
      if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
      std::error_code link_ec;
      // Readable for the user's own processes only; kernel threads have none.
      const fs::path exe = fs::read_symlink(it->path() / "exe", link_ec);
      if (link_ec || exe.empty() || exe.string().ends_with(" (deleted)")) continue;
      paths.insert(exe.string());
    }
    std::vector<NamedProgram> out;
    for (const std::string& path : paths) out.push_back({fs::path(path).filename().string(), path});
    return out;
  }

  bool is_program(std::string_view path) override {
    return !path.empty() && path.front() == '/' && is_executable_file(fs::path(path));
  }

  bool is_program_file(const fs::directory_entry& entry) override { return is_executable_file(entry.path()); }

 private:
  // An application entry that is shown in menus, with the program its Exec
  // line starts; absent for anything else.
  std::optional<NamedProgram> read_entry(const fs::path& file, const std::vector<std::string>& locales) {
    // Entries are often links (a package's or Flatpak's export); a FIFO
    // named like one must not hold up the scan.
    const Result<FileTail> read = read_regular_file_tail(file, kEntryByteLimit, LinkAtEnd::Follow);
    if (!read || read->cut) return std::nullopt;
    const std::string_view bytes = read->bytes;
    bool in_main_group = false;
    std::string type, exec, name, hidden, no_display;
    std::vector<std::string> localized(locales.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
      std::size_t end = bytes.find('\n', pos);
      if (end == std::string_view::npos) end = bytes.size();
      std::string_view line = bytes.substr(pos, end - pos);
      pos = end + 1;
      if (line.size() > kEntryLineLimit) continue;
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.empty() || line.front() == '#') continue;
      if (line.front() == '[') {
        in_main_group = line == "[Desktop Entry]";
        continue;
      }
      if (!in_main_group) continue;
      const std::size_t eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string key(text::trim(line.substr(0, eq)));
      const std::string value = unescape_value(text::trim(line.substr(eq + 1)));
      if (key == "Type") type = value;
      else if (key == "Exec") exec = value;
      else if (key == "Name") name = value;
      else if (key == "Hidden") hidden = value;
      else if (key == "NoDisplay") no_display = value;
      for (std::size_t i = 0; i < locales.size(); ++i) {
        if (key == "Name[" + locales[i] + "]") localized[i] = value;
      }
    }
    if (type != "Application" || hidden == "true" || no_display == "true") return std::nullopt;
    for (const std::string& l : localized) {
      if (!l.empty()) {
        name = l;
        break;
      }
    }
    const std::optional<std::string> program = exec_program(exec);
    if (!program || name.empty()) return std::nullopt;
    return NamedProgram{name, *program};
  }

  // The program an Exec line runs, as an absolute path: "env VAR=x prog"
  // runs prog; a bare name is looked up in PATH.
  std::optional<std::string> exec_program(std::string_view exec) {
    std::vector<std::string> words = exec_words(exec);
    std::size_t first = 0;
    if (!words.empty() && fs::path(words[0]).filename() == "env") {
      first = 1;
      while (first < words.size() && (words[first].find('=') != std::string::npos || words[first].starts_with('-'))) {
        const std::string& option = words[first];
        // These two take the next word as their value.
        const bool takes_value = option == "-u" || option == "--unset" || option == "-C" || option == "--chdir";
        first += takes_value ? 2 : 1;
      }
    }
    if (first >= words.size() || words[first].empty()) return std::nullopt;
    const std::string& program = words[first];
    if (program.front() == '/') return resolved_path(program).string();
    if (program.find('/') != std::string::npos) return std::nullopt;
    for (const fs::path& folder : path_folders()) {
      const fs::path candidate = folder / program;
      if (is_executable_file(candidate)) return candidate.string();
    }
    return std::nullopt;
  }
};

}  // namespace

std::unique_ptr<AppSources> make_system_app_sources() { return std::make_unique<PosixAppSources>(); }

}  // namespace tovra::platform
