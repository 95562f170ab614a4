#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <vector>

#include "platform/executable_file.h"
#include "platform/file_trust.h"

namespace tovra::platform {

namespace {

// Rights that change what a file holds or what a folder contains, or who
// may: any of them granted to someone else lets that one swap a program.
constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                     WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

struct LocalFree_ {
  void operator()(void* p) const { ::LocalFree(p); }
};

// SYSTEM, Administrators and TrustedInstaller.
bool is_system_sid(PSID sid) {
  for (const wchar_t* text : {L"S-1-5-18", L"S-1-5-32-544",
                              L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"}) {
    PSID known = nullptr;
    if (!::ConvertStringSidToSidW(text, &known)) continue;
    const bool same = ::EqualSid(sid, known) != 0;
    ::LocalFree(known);
    if (same) return true;
  }
  return false;
}

std::vector<unsigned char> current_user_sid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  std::vector<unsigned char> sid;
  if (size != 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    const PSID user = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
    const auto* bytes = static_cast<const unsigned char*>(user);
    sid.assign(bytes, bytes + ::GetLengthSid(user));
  }
  ::CloseHandle(token);
  return sid;
}

}  // namespace

// Owned by this user, SYSTEM, Administrators or TrustedInstaller, and no
// allowing entry of the DACL grants a write right to anyone else.
bool writable_only_by_owner(const std::filesystem::path& path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(path.wstring().c_str(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr, &dacl, nullptr,
                              &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const std::unique_ptr<void, LocalFree_> held(descriptor);
  std::vector<unsigned char> me = current_user_sid();
  if (me.empty() || owner == nullptr) return false;
  const PSID self = me.data();
  const bool owner_trusted = ::EqualSid(owner, self) || is_system_sid(owner);
  // No DACL at all grants everything to everyone.
  if (!owner_trusted || dacl == nullptr) return false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(dacl, i, &entry)) return false;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    if ((allowed->Mask & kWriteRights) == 0) continue;
    const PSID grantee = const_cast<DWORD*>(&allowed->SidStart);
    if (::EqualSid(grantee, owner) || ::EqualSid(grantee, self) || is_system_sid(grantee)) continue;
    return false;
  }
  return true;
}

bool opened_file_trusted(const ExecutableFile& file) {
  return writable_only_by_owner(file.path()) && writable_only_by_owner(file.path().parent_path());
}

}  // namespace tovra::platform
