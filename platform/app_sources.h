#pragma once
// Where the program scan of the per-application rules finds programs, read
// natively: on Windows the program folders, the installed-program entries,
// the Start menu and desktop shortcuts, the registered application paths,
// the running processes and the PATH folders; on Linux the desktop entries
// of the XDG application folders, the running processes (/proc) and the
// PATH folders. A source that cannot be read gives nothing; none fails.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::platform {

// One entry of the installed-program list; a member that is missing or is
// not text is absent.
struct InstalledProgramEntry {
  std::optional<std::string> display_name;
  std::optional<std::string> display_icon;
  std::optional<std::string> install_location;
};

// A program a source names; a member that is missing is absent.
struct NamedProgram {
  std::optional<std::string> name;
  std::optional<std::string> path;
};

// Polled by a source between entries: true once it should stop (the scan's
// time is up or its list is full).
using ScanStop = std::function<bool()>;

class AppSources {
 public:
  virtual ~AppSources() = default;
  // Folders walked for program files, in order (Windows: the Program Files
  // folders, the Start menus, the desktops; none on Linux).
  virtual std::vector<std::filesystem::path> program_folders() = 0;
  // Windows: the Uninstall keys of the machine (both views) and the user.
  virtual std::vector<InstalledProgramEntry> installed_programs(const ScanStop& stop) = 0;
  // Shortcuts to programs with their names: Windows .lnk files of the Start
  // menus and desktops that point at an .exe (the first 600 of each
  // folder); Linux desktop entries of applications with their program.
  virtual std::vector<NamedProgram> shortcuts(const ScanStop& stop) = 0;
  // Windows App Paths of the machine and the user: the key's name and its
  // default value.
  virtual std::vector<NamedProgram> registered_app_paths(const ScanStop& stop) = 0;
  // Processes whose program file can be read, by process name and path.
  virtual std::vector<NamedProgram> running_processes(const ScanStop& stop) = 0;
  // The PATH variable's folders, in order (Linux: each resolved and once,
  // the sbin folders of system tools left out).
  virtual std::vector<std::filesystem::path> path_folders() = 0;
  // Common programs at their usual places (Windows).
  virtual std::vector<NamedProgram> built_in_programs() = 0;

  // Whether a path a source named is a program that exists (Windows: longer
  // than three characters, ending in ".exe" ignoring case; Linux: an
  // absolute path of an executable file).
  virtual bool is_program(std::string_view path) = 0;
  // Whether a file a folder listing holds is a program file (Windows: the
  // extension "exe" ignoring ASCII case; Linux: an executable regular file).
  virtual bool is_program_file(const std::filesystem::directory_entry& entry) = 0;
  // Whether the list shows the programs of menu entries (shortcuts()) before
  // the rest: on Linux the rest is hundreds of command-line tools from PATH
  // and /proc, among which the applications a rule is made for get lost.
  virtual bool menu_entries_first() const { return false; }
};

std::unique_ptr<AppSources> make_system_app_sources();

}  // namespace tovra::platform
