// The Windows program lists read directly: the Uninstall and App Paths keys
// of the registry, .lnk files resolved through the shell's link object, the
// process table through Toolhelp32. Every value is read as text; anything
// that cannot be read is passed over.

#include <windows.h>
// After windows.h, which they need.
#include <objbase.h>
#include <objidl.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <tlhelp32.h>

#include <algorithm>
#include <map>
#include <system_error>

#include "common/text/text.h"
#include "platform/app_sources.h"
#include "platform/platform.h"
#include "platform/windows/com_apartment.h"
#include "platform/windows/unique_handle.h"
#include "platform/windows/wide.h"

namespace tovra::platform {
namespace {

namespace fs = std::filesystem;

// The cap holds for each start folder on its own: shortcuts() walks up to four of them, so it
// resolves at most 4 x 600 = 2400 files.
constexpr std::size_t kShortcutsPerFolder = 600;

constexpr const wchar_t* kUninstallKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// The 32-bit programs' list is named by its full path because RegKey opens the 64-bit view, where
// nothing is redirected to WOW6432Node.
constexpr const wchar_t* kUninstallWowKey = L"Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr const wchar_t* kAppPathsKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths";

// Owns one open key and closes it at the end of its scope. A failed open leaves it null, so
// callers test it before sub_keys() or text(). It cannot be copied, since two owners would close
// the same handle twice.
class RegKey {
 public:
  RegKey() = default;
  RegKey(HKEY parent, const wchar_t* path) {
    // KEY_WOW64_64KEY gives a 32-bit build the same view of the registry as a 64-bit one.
    if (::RegOpenKeyExW(parent, path, 0, KEY_READ | KEY_WOW64_64KEY, &key_) != ERROR_SUCCESS) key_ = nullptr;
  }
  ~RegKey() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  explicit operator bool() const { return key_ != nullptr; }
  HKEY get() const { return key_; }

  // The names of the sub-keys, in the registry's order.
  std::vector<std::wstring> sub_keys(const ScanStop& stop) const {
    std::vector<std::wstring> names;
    for (DWORD i = 0;; ++i) {
      // A stop ends the listing early but keeps the names read so far.
      if (stop()) break;
      // A key name has at most 255 characters, so 256 leaves room for the terminator. The call
      // overwrites length with the characters it wrote, so both are set anew for each index.
      wchar_t name[256];
      DWORD length = 256;
      const LSTATUS status = ::RegEnumKeyExW(key_, i, name, &length, nullptr, nullptr, nullptr, nullptr);
      if (status == ERROR_NO_MORE_ITEMS) break;
      if (status == ERROR_SUCCESS) names.emplace_back(name, length);
    }
    return names;
  }

  // A text value (REG_SZ, or REG_EXPAND_SZ with its variables expanded, as
  // PowerShell shows them); absent when missing or of another type. A null
  // name is the key's default value.
  std::optional<std::string> text(const wchar_t* name) const {
    DWORD type = 0;
    DWORD bytes = 0;
    // RRF_NOEXPAND keeps the type reported as REG_EXPAND_SZ, which the expansion below depends on.
    // The two type flags make the call fail for numbers and binary data.
    const DWORD flags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
    if (::RegGetValueW(key_, nullptr, name, flags, &type, nullptr, &bytes) != ERROR_SUCCESS) return std::nullopt;
    // The first call gave only the size, in bytes. For "C:\a" that is 10 with the terminator, so
    // the buffer gets 10 / 2 + 1 = 6 characters. A value that outgrows it before the second call
    // counts as absent.
    std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (::RegGetValueW(key_, nullptr, name, flags, &type, value.data(), &bytes) != ERROR_SUCCESS) return std::nullopt;
    // Cuts the terminator and the spare character, 6 to 4 in that example; the bounded search also
    // copes with text stored without a terminator.
    value.resize(wcsnlen(value.c_str(), value.size()));
    if (type == REG_EXPAND_SZ) {
      const DWORD needed = ::ExpandEnvironmentStringsW(value.c_str(), nullptr, 0);
      if (needed > 0) {
        std::wstring expanded(needed, L'\0');
        // The count includes the terminator, which the resize drops. If the second result differs,
        // the value stays unexpanded rather than half filled.
        if (::ExpandEnvironmentStringsW(value.c_str(), expanded.data(), needed) == needed) {
          expanded.resize(needed - 1);
          value = std::move(expanded);
        }
      }
    }
    return win::to_utf8(value);
  }

 private:
  HKEY key_ = nullptr;
};

// An unset and an empty variable both give nothing. An empty one would otherwise turn a folder
// such as "Programs" into a path relative to the current directory.
std::optional<fs::path> env_folder(std::string_view name) {
  const std::optional<std::string> value = get_env(name);
  if (!value || value->empty()) return std::nullopt;
  return fs::path(*win::to_wide(*value));
}

// Compares ordinally without regard to case, so "A.EXE" passes under any locale. The length test
// comes first because the pointer steps back four characters from the end.
bool ends_with_exe(std::wstring_view s) {
  return s.size() >= 4 && ::CompareStringOrdinal(s.data() + s.size() - 4, 4, L".exe", 4, TRUE) == CSTR_EQUAL;
}

// Releases the interface at the end of the scope; p stays null when creation failed, and then
// nothing is released.
template <class T>
struct ComRelease {
  T* p = nullptr;
  ~ComRelease() {
    if (p != nullptr) p->Release();
  }
};

// The target a shortcut file points at; empty when it cannot be read.
std::wstring shortcut_target(const std::wstring& file) {
  // Two interfaces of one object: IPersistFile loads the file, IShellLinkW then tells its target.
  // The calling thread needs COM initialised, which shortcuts() sees to.
  ComRelease<IShellLinkW> link;
  if (FAILED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&link.p)))) {
    return {};
  }
  ComRelease<IPersistFile> persist;
  if (FAILED(link.p->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist.p)))) return {};
  if (FAILED(persist.p->Load(file.c_str(), STGM_READ))) return {};
  wchar_t target[MAX_PATH * 4] = {};
  // Reads the path as the link stores it, without searching for a moved target. A link without a
  // file path, as to a virtual folder, succeeds and leaves the buffer empty.
  if (FAILED(link.p->GetPath(target, MAX_PATH * 4, nullptr, 0))) return {};
  return target;
}

// The .lnk files below `folder`, at any depth, at most `limit` of them.
void find_shortcuts(const fs::path& folder, std::size_t limit, std::vector<fs::path>& out, const ScanStop& stop) {
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  // A folder that is missing or cannot be opened adds nothing.
  if (ec) return;
  for (; it != fs::recursive_directory_iterator() && out.size() < limit; it.increment(ec)) {
    if (ec || stop()) return;
    // Failing to read an entry's type skips just that entry. The extension is compared first, so
    // the type is asked for .lnk names only, and a folder named like one is left out.
    std::error_code kind_ec;
    const std::wstring ext = it->path().extension().wstring();
    if (ext.size() == 4 && ::CompareStringOrdinal(ext.c_str(), 4, L".lnk", 4, TRUE) == CSTR_EQUAL &&
        it->is_regular_file(kind_ec)) {
      out.push_back(it->path());
    }
  }
}

class WindowsAppSources final : public AppSources {
 public:
  std::vector<fs::path> program_folders() override {
    std::vector<fs::path> out;
    // In a 64-bit process the first and the third usually name the same folder; repeats are left
    // in the list, and no folder is checked for existence.
    for (const char* name : {"ProgramFiles", "ProgramFiles(x86)", "ProgramW6432"}) {
      if (auto folder = env_folder(name)) out.push_back(*folder);
    }
    if (auto folder = env_folder("LOCALAPPDATA")) out.push_back(*folder / "Programs");
    if (auto folder = env_folder("APPDATA")) out.push_back(*folder / "Microsoft" / "Windows" / "Start Menu" / "Programs");
    out.emplace_back(L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs");
    out.emplace_back(L"C:\\Users\\Public\\Desktop");
    if (auto folder = env_folder("USERPROFILE")) out.push_back(*folder / "Desktop");
    return out;
  }

  std::vector<InstalledProgramEntry> installed_programs(const ScanStop& stop) override {
    std::vector<InstalledProgramEntry> out;
    const std::pair<HKEY, const wchar_t*> roots[] = {
        {HKEY_LOCAL_MACHINE, kUninstallKey}, {HKEY_LOCAL_MACHINE, kUninstallWowKey}, {HKEY_CURRENT_USER, kUninstallKey}};
    for (const auto& [hive, path] : roots) {
      const RegKey key(hive, path);
      if (!key) continue;
      for (const std::wstring& name : key.sub_keys(stop)) {
        const RegKey entry(key.get(), name.c_str());
        if (!entry) continue;
        // Icon and location may be absent, but an entry without a display name is dropped. A
        // program listed under two roots appears twice.
        InstalledProgramEntry program{entry.text(L"DisplayName"), entry.text(L"DisplayIcon"),
                                      entry.text(L"InstallLocation")};
        if (program.display_name) out.push_back(std::move(program));
      }
    }
    return out;
  }

  std::vector<NamedProgram> shortcuts(const ScanStop& stop) override {
    std::vector<fs::path> folders;
    if (auto f = env_folder("APPDATA")) folders.push_back(*f / "Microsoft" / "Windows" / "Start Menu" / "Programs");
    if (auto f = env_folder("ProgramData")) folders.push_back(*f / "Microsoft" / "Windows" / "Start Menu" / "Programs");
    if (auto f = env_folder("USERPROFILE")) folders.push_back(*f / "Desktop");
    folders.emplace_back(L"C:\\Users\\Public\\Desktop");

    // Must outlive every shortcut_target() call below, whose COM objects are created and released
    // within the call.
    const win::ComApartment apartment;
    std::vector<NamedProgram> out;
    for (const fs::path& folder : folders) {
      std::vector<fs::path> files;
      find_shortcuts(folder, kShortcutsPerFolder, files, stop);
      for (const fs::path& file : files) {
        if (stop()) return out;
        const std::wstring target = shortcut_target(file.wstring());
        // Drops shortcuts to documents and folders, and the empty text of a link that could not be
        // read.
        if (!ends_with_exe(target)) continue;
        out.push_back({win::to_utf8(file.stem().wstring()), win::to_utf8(target)});
      }
    }
    return out;
  }

  std::vector<NamedProgram> registered_app_paths(const ScanStop& stop) override {
    std::vector<NamedProgram> out;
    for (const HKEY hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
      const RegKey key(hive, kAppPathsKey);
      if (!key) continue;
      for (const std::wstring& name : key.sub_keys(stop)) {
        const RegKey entry(key.get(), name.c_str());
        // The sub-key's name, such as "app.exe", becomes the program's name and its default value
        // the path. A key without that value is still listed, with no path.
        if (entry) out.push_back({win::to_utf8(name), entry.text(nullptr)});
      }
    }
    return out;
  }

  std::vector<NamedProgram> running_processes(const ScanStop& stop) override {
    // By path without regard to case, each once, as the shell's own list is.
    std::map<std::string, NamedProgram> by_path;
    const win::Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot.valid()) return {};
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the size is set beforehand.
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
      if (stop()) break;
      // The limited right is enough for the image path and is granted for more processes than the
      // full query right. Those that still refuse are passed over.
      const win::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
      if (!process.valid()) continue;
      wchar_t image[MAX_PATH * 4];
      // Goes in as the buffer's capacity and comes out as the path's length without the
      // terminator, so it is set again for each process.
      DWORD length = MAX_PATH * 4;
      if (!::QueryFullProcessImageNameW(process.get(), 0, image, &length)) continue;
      const std::wstring path(image, length);
      if (!ends_with_exe(path)) continue;
      const std::string text = win::to_utf8(path);
      // The key is lower-cased while the entry keeps its spelling, and the first one stays:
      // "C:\A\x.exe" followed by "c:\a\X.EXE" gives one program, shown as the former. The map also
      // leaves the result sorted by that key.
      by_path.try_emplace(text::unicode_lower(text), NamedProgram{win::to_utf8(fs::path(path).stem().wstring()), text});
    }
    std::vector<NamedProgram> out;
    for (auto& [key, program] : by_path) out.push_back(std::move(program));
    return out;
  }

  // Semicolons separate the folders; double quotes group a folder that
  // holds one and are not part of it.
  std::vector<fs::path> path_folders() override {
    const std::optional<std::string> value = get_env("PATH");
    std::vector<fs::path> out;
    if (!value) return out;
    std::string folder;
    bool quoted = false;
    // Empty pieces are skipped: C:\a;;"C:\b;c" gives C:\a and C:\b;c.
    const auto flush = [&] {
      if (!folder.empty()) out.push_back(fs::path(*win::to_wide(folder)));
      folder.clear();
    };
    for (const char c : *value) {
      if (c == '"') {
        quoted = !quoted;
      } else if (c == ';' && !quoted) {
        flush();
      } else {
        folder += c;
      }
    }
    // The last folder has no semicolon after it, so it is added here.
    flush();
    return out;
  }

  // Fixed usual locations; nothing here checks that the files exist.
  std::vector<NamedProgram> built_in_programs() override {
    return {
        {"Google Chrome", "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe"},
        {"Microsoft Edge", "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe"},
        {"Mozilla Firefox", "C:\\Program Files\\Mozilla Firefox\\firefox.exe"},
        {"Telegram", "C:\\Program Files\\Telegram Desktop\\Telegram.exe"},
        {"Discord", "C:\\Program Files\\Discord\\Update.exe"},
        {"Steam", "C:\\Program Files\\Steam\\steam.exe"},
    };
  }

  bool is_program(std::string_view path) override {
    // Three characters or fewer, such as the drive root "C:\", cannot name an .exe file.
    if (path.size() <= 3) return false;
    const std::optional<std::wstring> wide = win::to_wide(path);
    if (!wide || !ends_with_exe(*wide)) return false;
    // A failed query, as for a missing file, means it is not a program.
    return ::GetFileAttributesW(wide->c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  bool is_program_file(const fs::directory_entry& entry) override {
    std::error_code ec;
    // If the type cannot be read, is_directory() gives false and the entry still counts as a
    // program.
    return ends_with_exe(entry.path().filename().wstring()) && !entry.is_directory(ec);
  }
};

}  // namespace

// The class is local to this file, so callers reach it through the AppSources interface; it holds
// no state between calls.
std::unique_ptr<AppSources> make_system_app_sources() { return std::make_unique<WindowsAppSources>(); }

}  // namespace tovra::platform
