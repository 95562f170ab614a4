#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/text/path_text.h"
#include "platform/admin_folder.h"
#include "platform/messages.h"
#include "platform/platform.h"

namespace tovra::platform {

namespace {

// Full control for SYSTEM and Administrators, inherited by what a folder
// holds; nothing inherited from above, nothing for anyone else.
constexpr const wchar_t* kAdminsOnly = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// The same, and Administrators as the owner: a folder made with it is the
// administrators' from its first moment.
constexpr const wchar_t* kAdminsOwnedOnly = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

struct LocalFreeDeleter {
  void operator()(void* p) const { ::LocalFree(p); }
};

std::string system_text(DWORD code) { return os_error_text(static_cast<int>(code)); }

// What the takeover needs of an administrator's token: the right to set an
// owner (SeTakeOwnership) and to open objects whose access list grants
// nothing (SeRestore, with backup semantics). Best effort: without them the
// calls below fail with their own text.
void enable_privileges() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return;
  for (const wchar_t* name : {SE_TAKE_OWNERSHIP_NAME, SE_RESTORE_NAME}) {
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (::LookupPrivilegeValueW(nullptr, name, &tp.Privileges[0].Luid)) {
      ::AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr);
    }
  }
  ::CloseHandle(token);
}

// Administrators as owner and the administrators' access list, set through
// a handle to the object itself (a link in its place is opened as the link,
// and refused).
Status claim(const std::filesystem::path& path, PSID admins, PACL dacl) {
  const std::string where = text::path_text(path).value_or("a folder of the helper's");
  const HANDLE h = ::CreateFileW(path.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(msg::admin_folder_failed(where, system_text(::GetLastError())));
  BY_HANDLE_FILE_INFORMATION info{};
  DWORD rc = ERROR_SUCCESS;
  if (!::GetFileInformationByHandle(h, &info)) {
    rc = ::GetLastError();
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    rc = ERROR_CANT_ACCESS_FILE;
  } else {
    rc = ::SetSecurityInfo(h, SE_FILE_OBJECT,
                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                           admins, nullptr, dacl, nullptr);
  }
  ::CloseHandle(h);
  if (rc != ERROR_SUCCESS) return fail(msg::admin_folder_failed(where, system_text(rc)));
  return ok();
}

// The folder first, so that nobody else can add to it any more, then what it
// holds: links and junctions removed (only the link goes), the rest claimed.
Status claim_tree(const std::filesystem::path& folder, PSID admins, PACL dacl, int depth) {
  TOVRA_TRY(claim(folder, admins, dacl));
  if (depth > 32) return fail(msg::admin_folder_too_deep(text::path_text(folder).value_or("the helper's folder")));
  WIN32_FIND_DATAW found{};
  const HANDLE find = ::FindFirstFileW((folder / L"*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return ok();
    return fail(msg::admin_folder_failed(text::path_text(folder).value_or("the helper's folder"), system_text(code)));
  }
  Status result = ok();
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::filesystem::path entry = folder / name;
    const bool is_folder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      const BOOL removed = is_folder ? ::RemoveDirectoryW(entry.c_str()) : ::DeleteFileW(entry.c_str());
      if (!removed) result = fail(msg::admin_folder_failed(text::path_text(entry).value_or("a link"), system_text(::GetLastError())));
    } else {
      result = is_folder ? claim_tree(entry, admins, dacl, depth + 1) : claim(entry, admins, dacl);
    }
  } while (result && ::FindNextFileW(find, &found));
  ::FindClose(find);
  return result;
}

// The user of this process as SID text ("S-1-5-21-..."); empty when it
// cannot be read.
std::wstring user_sid_text() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  std::wstring text;
  if (size != 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    wchar_t* sid = nullptr;
    if (::ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
      text = sid;
      ::LocalFree(sid);
    }
  }
  ::CloseHandle(token);
  return text;
}

// The administrators' owner SID and access list, read from one descriptor
// that the caller frees.
struct AdminsRights {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  ~AdminsRights() { ::LocalFree(descriptor); }
};

Status read_admins_rights(AdminsRights& rights, const std::string& where) {
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kAdminsOwnedOnly, SDDL_REVISION_1, &rights.descriptor,
                                                              nullptr)) {
    return fail(msg::admin_folder_failed(where, system_text(::GetLastError())));
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  if (!::GetSecurityDescriptorOwner(rights.descriptor, &rights.owner, &defaulted) ||
      !::GetSecurityDescriptorDacl(rights.descriptor, &present, &rights.dacl, &defaulted) || rights.owner == nullptr ||
      rights.dacl == nullptr) {
    return fail(msg::admin_folder_failed(where, system_text(::GetLastError())));
  }
  return ok();
}

// One folder on the way: made with the administrators' descriptor, or, when
// it exists, given their owner and list; a link in its place goes first.
Status own_level(const std::filesystem::path& level, AdminsRights& rights, bool whole_tree) {
  const std::string where = text::path_text(level).value_or("a folder of the cores' files");
  DWORD attributes = ::GetFileAttributesW(level.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    const BOOL removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ::RemoveDirectoryW(level.c_str())
                                                                      : ::DeleteFileW(level.c_str());
    if (!removed) return fail(msg::admin_folder_failed(where, system_text(::GetLastError())));
    attributes = INVALID_FILE_ATTRIBUTES;
  }
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    SECURITY_ATTRIBUTES made{sizeof made, rights.descriptor, FALSE};
    if (::CreateDirectoryW(level.c_str(), &made)) return ok();
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return fail(msg::admin_folder_failed(where, system_text(::GetLastError())));
    attributes = ::GetFileAttributesW(level.c_str());
  }
  if (attributes == INVALID_FILE_ATTRIBUTES) return fail(msg::admin_folder_failed(where, system_text(::GetLastError())));
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return fail(msg::admin_folder_not_folder(where));
  return whole_tree ? claim_tree(level, rights.owner, rights.dacl, 0) : claim(level, rights.owner, rights.dacl);
}

}  // namespace

std::optional<std::filesystem::path> elevated_core_files_root() {
  if (!query_process_elevated()) return std::nullopt;
  const std::wstring sid = user_sid_text();
  // Without its user's name the folder could be another user's: the data
  // folder stays, and the check of the cores' files refuses it.
  if (sid.empty()) return std::nullopt;
  return default_helper_root().parent_path() / L"Cores" / sid;
}

Status ensure_elevated_core_files_folder(const std::filesystem::path& folder) {
  const std::filesystem::path base = default_helper_root().parent_path();
  const std::string where = text::path_text(folder).value_or("the folder of the cores' files");
  const std::filesystem::path below = folder.lexically_normal().lexically_relative(base.lexically_normal());
  if (below.empty() || *below.begin() == L"..") return fail(msg::admin_folder_outside(where, text::shown_path(base)));
  enable_privileges();
  AdminsRights rights;
  TOVRA_TRY(read_admins_rights(rights, where));
  std::vector<std::filesystem::path> parts;
  for (const std::filesystem::path& part : below) {
    if (!part.empty() && part != L".") parts.push_back(part);
  }
  // ProgramData itself lets every user add folders: the way starts below it.
  std::filesystem::path level = base.lexically_normal();
  TOVRA_TRY(own_level(level, rights, parts.empty()));
  for (std::size_t i = 0; i < parts.size(); ++i) {
    level /= parts[i];
    TOVRA_TRY(own_level(level, rights, i + 1 == parts.size()));
  }
  return ok();
}

Status take_over_helper_base() {
  const std::filesystem::path base = default_helper_root().parent_path();
  const std::string where = text::path_text(base).value_or("the helper's folder");
  const DWORD attributes = ::GetFileAttributesW(base.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return ok();
    return fail(msg::admin_folder_failed(where, system_text(code)));
  }
  // A link in the folder's place would hand the takeover to wherever it
  // points: only the link goes, and the folder is made anew.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    const BOOL removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ::RemoveDirectoryW(base.c_str())
                                                                      : ::DeleteFileW(base.c_str());
    if (!removed) return fail(msg::admin_folder_failed(where, system_text(::GetLastError())));
    return ok();
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return fail(msg::admin_folder_not_folder(where));
  enable_privileges();
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kAdminsOnly, SDDL_REVISION_1, &sd, nullptr)) {
    return fail(msg::admin_folder_failed(where, system_text(::GetLastError())));
  }
  const std::unique_ptr<void, LocalFreeDeleter> held(sd);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  if (!::AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                  &admins)) {
    return fail(msg::admin_folder_failed(where, system_text(::GetLastError())));
  }
  const Status claimed = claim_tree(base, admins, dacl, 0);
  ::FreeSid(admins);
  return claimed;
}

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
  if (ec) return fail(msg::admin_folder_failed(where, ec.message()));
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kAdminsOnly, SDDL_REVISION_1, &sd, nullptr)) {
    return fail(msg::admin_folder_failed(where, os_error_text(static_cast<int>(::GetLastError()))));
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
  if (rc != ERROR_SUCCESS) return fail(msg::admin_folder_failed(where, os_error_text(static_cast<int>(rc))));
  return ok();
}

Status make_owner_executable(const std::filesystem::path&) { return ok(); }

}  // namespace tovra::platform
