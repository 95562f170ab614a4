// ShellExecuteExW with the "open" verb: Explorer for a folder, the program
// registered for a file's type or an address's scheme.

#include <windows.h>
// After windows.h, which they need.
#include <objbase.h>
#include <shellapi.h>

#include <string>

#include "common/text/path_text.h"
#include "platform/messages.h"
#include "platform/opener.h"
#include "platform/platform.h"
#include "platform/windows/com_apartment.h"
#include "platform/windows/wide.h"

namespace tovra::platform {
namespace {

Error cannot_open(std::string_view shown, std::string_view reason) { return Error(msg::cannot_open(shown, reason)); }

Status shell_open(const std::wstring& target, std::string_view shown) {
  win::ComApartment apartment;
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  // No error dialog of the shell's own (the caller shows the text), and the
  // call returns only once the start has been handed over.
  info.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
  info.lpVerb = L"open";
  info.lpFile = target.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (::ShellExecuteExW(&info)) return ok();
  return fail(cannot_open(shown, os_error_text(static_cast<int>(::GetLastError()))));
}

class ShellOpener final : public Opener {
 public:
  Status open_path(const std::filesystem::path& path) override {
    const std::string shown = text::path_text(path).value_or(std::string(msg::kPathNotShown));
    // A relative name would be looked up in the working folder or on PATH
    // and could start a program of that name.
    if (!path.is_absolute()) return fail(cannot_open(shown, msg::kNotAbsoluteTarget));
    if (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
      return fail(cannot_open(shown, os_error_text(static_cast<int>(::GetLastError()))));
    }
    return shell_open(path.wstring(), shown);
  }

  Status open_address(std::string_view address) override {
    const std::optional<std::wstring> wide = win::to_wide(address);
    if (!wide || wide->empty() || wide->find(L'\0') != std::wstring::npos) {
      return fail(cannot_open(address, msg::kNotValidTarget));
    }
    // Only an address with a scheme: anything else is a name the shell would
    // resolve to a program or file ("C:" is a drive, not a scheme).
    const std::size_t colon = address.find(':');
    const bool has_scheme = colon != std::string_view::npos && colon > 1 &&
                            address.find_first_of("\\/") > colon;
    if (!has_scheme) return fail(cannot_open(address, msg::kNotAbsoluteTarget));
    return shell_open(*wide, address);
  }
};

}  // namespace

std::unique_ptr<Opener> make_system_opener() { return std::make_unique<ShellOpener>(); }

}  // namespace tovra::platform
