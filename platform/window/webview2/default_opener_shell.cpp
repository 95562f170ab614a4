// Windows picks the handler registered for the address's scheme (or, for a
// folder or file, for its type) through the shell's "open" verb.

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <filesystem>
#include <string>

#include "common/text/path_text.h"
#include "platform/platform.h"
#include "platform/window/default_opener.h"
#include "platform/windows/wide.h"

namespace tovra::platform::window {

Status open_with_default_handler(std::string_view address_or_path) {
  const std::string shown(address_or_path);
  const std::optional<std::wstring> target = win::to_wide(address_or_path);
  if (!target || target->empty() || target->find(L'\0') != std::wstring::npos) {
    return fail("cannot open " + shown + ": not a valid address or path");
  }
  // A relative name would be looked up in the working folder or on PATH and
  // could start a program of that name; only absolute paths and addresses
  // with a scheme are opened.
  const std::filesystem::path as_path = text::utf8_path(address_or_path);
  const bool has_scheme = address_or_path.find(':') != std::string_view::npos && !as_path.has_root_name();
  if (!as_path.is_absolute() && !has_scheme) return fail("cannot open " + shown + ": not an absolute path or address");
  // Handlers may be shell extensions started through COM; a thread of the
  // pool has no apartment of its own yet.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  struct ComScope {
    bool entered;
    ~ComScope() {
      if (entered) ::CoUninitialize();
    }
  } scope{SUCCEEDED(com)};
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = target->c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!::ShellExecuteExW(&info)) {
    return fail("cannot open " + shown + ": " + os_error_text(static_cast<int>(::GetLastError())));
  }
  return {};
}

}  // namespace tovra::platform::window
