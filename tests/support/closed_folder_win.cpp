#include <windows.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "tests/support/closed_folder.h"

namespace tovra::test {

namespace {

// This process's user as an SID string ("S-1-5-21-..."), empty if unknown.
std::wstring user_sid_text() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  std::wstring text;
  LPWSTR sid = nullptr;
  if (size != 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
      ::ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
    text = sid;
    ::LocalFree(sid);
  }
  ::CloseHandle(token);
  return text;
}

std::string failed(const std::filesystem::path& folder, const char* what) {
  return "cannot make " + folder.string() + ": " + what + " (error " + std::to_string(::GetLastError()) + ")";
}

}  // namespace

std::string make_closed_folder(const std::filesystem::path& folder) {
  const std::wstring user = user_sid_text();
  if (user.empty()) return failed(folder, "this process's user is unknown");
  // The access list is set as the folder is made, so there is no moment in
  // which it has the one its parent would hand down.
  const std::wstring sddl =
      L"O:" + user + L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + user + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return failed(folder, "no security descriptor");
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  const BOOL made = ::CreateDirectoryW(folder.c_str(), &attributes);
  const DWORD code = ::GetLastError();
  ::LocalFree(descriptor);
  if (!made) {
    ::SetLastError(code);
    return failed(folder, "CreateDirectory");
  }
  return {};
}

}  // namespace tovra::test
