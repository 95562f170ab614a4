// ShellExecuteExW with the "open" verb: Explorer for a folder, the program
// registered for a file's type or an address's scheme.

#include <windows.h>
// After windows.h, which they need.
#include <objbase.h>
#include <shellapi.h>

#include <string>

#include "platform/opener.h"
#include "platform/platform.h"
#include "platform/windows/wide.h"

namespace tovra::platform {
namespace {

// The shell may hand the target to COM handlers, which want a single-
// threaded apartment on the calling thread; a thread that already has
// another one keeps it.
class ComApartment {
 public:
  ComApartment() : initialised_(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
  ~ComApartment() {
    if (initialised_) ::CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

 private:
  bool initialised_;
};

Status shell_open(const std::wstring& target, std::string_view shown) {
  ComApartment apartment;
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  // No error dialog of the shell's own (the caller shows the text), and the
  // call returns only once the start has been handed over.
  info.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
  info.lpVerb = L"open";
  info.lpFile = target.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (::ShellExecuteExW(&info)) return ok();
  return fail("cannot open " + std::string(shown) + ": " + os_error_text(static_cast<int>(::GetLastError())));
}

class ShellOpener final : public Opener {
 public:
  Status open_path(const std::filesystem::path& path) override {
    const std::string shown = win::to_utf8(path.wstring());
    if (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
      return fail("cannot open " + shown + ": " + os_error_text(static_cast<int>(::GetLastError())));
    }
    return shell_open(path.wstring(), shown);
  }

  Status open_address(std::string_view address) override {
    const std::optional<std::wstring> wide = win::to_wide(address);
    if (!wide) return fail("cannot open the address: it is not valid UTF-8");
    return shell_open(*wide, address);
  }
};

}  // namespace

std::unique_ptr<Opener> make_system_opener() { return std::make_unique<ShellOpener>(); }

}  // namespace tovra::platform
