#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include "common/text/path_text.h"
#include "platform/admin_folder.h"
#include "platform/platform.h"

namespace tovra::platform {

std::filesystem::path default_helper_root() {
  PWSTR folder = nullptr;
  std::filesystem::path base = L"C:\\ProgramData";
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &folder))) base = folder;
  ::CoTaskMemFree(folder);
  return base / L"Tovra" / L"AmneziaWG";
}

Status ensure_admin_only_folder(const std::filesystem::path& path) {
  const std::string where = text::path_text(path).value_or("the helper's folder");
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(where + ": " + ec.message());
  // Full control for SYSTEM and Administrators, inherited by what the folder
  // holds; nothing inherited from above, nothing for anyone else.
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", SDDL_REVISION_1,
                                                              &sd, nullptr)) {
    return fail(where + ": " + os_error_text(static_cast<int>(::GetLastError())));
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  std::wstring wide = path.wstring();
  const DWORD rc = ::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                           nullptr, dacl, nullptr);
  ::LocalFree(sd);
  if (rc != ERROR_SUCCESS) return fail(where + ": " + os_error_text(static_cast<int>(rc)));
  return ok();
}

Status make_owner_executable(const std::filesystem::path&) { return ok(); }

}  // namespace tovra::platform
