/*
 * Judges from owners and access lists whether accounts other than the system ones and the current
 * user could change a file or folder. Each account is sorted into system, user or other, and the
 * rules in trust_rules decide from that, the granted rights and the object's place in the path. A
 * path is first made absolute and resolved, then checked from the file up to the root; an open
 * file is checked by the path its handle reports. A query that fails while reading owner or access
 * list counts as a refusal.
 */
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/executable_file.h"
#include "platform/file_trust.h"
#include "platform/file_trust_rules.h"
#include "platform/platform.h"

namespace tovra::platform {

namespace {

namespace rules = trust_rules;

// Access masks from Windows are handed to the rules unchanged, so the rules' own constants must
// have the same bits. A difference stops the build here.
static_assert(rules::kWriteData == FILE_WRITE_DATA && rules::kAppendData == FILE_APPEND_DATA &&
              rules::kDeleteChild == FILE_DELETE_CHILD && rules::kDelete == DELETE && rules::kWriteDac == WRITE_DAC &&
              rules::kWriteOwner == WRITE_OWNER && rules::kGenericAll == GENERIC_ALL &&
              rules::kGenericWrite == GENERIC_WRITE);

// Lets unique_ptr free the security descriptors, which Windows allocates with LocalAlloc.
struct LocalFreeDeleter {
  void operator()(void* p) const { ::LocalFree(p); }
};

// SYSTEM, Administrators and TrustedInstaller.
bool is_system_sid(PSID sid) {
  for (const wchar_t* text : {L"S-1-5-18", L"S-1-5-32-544",
                              L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"}) {
    PSID known = nullptr;
    // A SID that cannot be converted is passed over and the others are still compared.
    if (!::ConvertStringSidToSidW(text, &known)) continue;
    const bool same = ::EqualSid(sid, known) != 0;
    ::LocalFree(known);
    if (same) return true;
  }
  return false;
}

// Returns a copy of the SID's bytes, or an empty vector when the token cannot be read. Callers
// must handle the empty case, since it matches no account.
std::vector<unsigned char> current_user_sid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  // The first call has no buffer and is expected to fail; it only fills in the size needed.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  std::vector<unsigned char> sid;
  if (size != 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    const PSID user = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
    const auto* bytes = static_cast<const unsigned char*>(user);
    // User.Sid points into the local buffer, so the bytes are copied out before that buffer goes
    // away.
    sid.assign(bytes, bytes + ::GetLengthSid(user));
  }
  ::CloseHandle(token);
  return sid;
}

rules::Principal principal_of(PSID sid, std::vector<unsigned char>& self) {
  // The system accounts come first, so a process running as SYSTEM sees its own SID as system and
  // not as user.
  if (is_system_sid(sid)) return rules::Principal::system;
  if (!self.empty() && ::EqualSid(sid, self.data())) return rules::Principal::user;
  return rules::Principal::other;
}

// The object's owner and allowing entries, judged by the rule for `place`.
bool object_closed(const std::filesystem::path& path, rules::Place place, bool elevated) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(path.wstring().c_str(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr, &dacl, nullptr,
                              &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  // owner and dacl point into this one allocation, so it must stay alive until the rule has been
  // applied.
  const std::unique_ptr<void, LocalFreeDeleter> held(descriptor);
  std::vector<unsigned char> self = current_user_sid();
  // With the user unknown, the user's own files could not be told from those of others, so the
  // answer is no.
  if (owner == nullptr || self.empty()) return false;
  std::vector<rules::Grant> grants;
  // A null DACL gives everyone full access, while an empty one gives nobody any. Both leave grants
  // empty, so the rule is also told whether a DACL exists.
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(dacl, i, &entry)) return false;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    // Inherit-only entries apply to children and grant nothing on this object.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    // SidStart is the first word of a SID stored in place at the end of the entry, so its address
    // serves as the SID.
    grants.push_back({principal_of(const_cast<DWORD*>(&allowed->SidStart), self), allowed->Mask});
  }
  return rules::closed_to_others(principal_of(owner, self), dacl != nullptr, grants, place, elevated);
}

// The file and every folder above it, up to the drive's root.
bool whole_path_closed(const std::filesystem::path& file) {
  const bool elevated = query_process_elevated();
  if (!file.is_absolute() || !object_closed(file, rules::Place::file, elevated)) return false;
  rules::Place place = rules::Place::holding_folder;
  for (std::filesystem::path folder = file.parent_path();; folder = folder.parent_path()) {
    if (!object_closed(folder, place, elevated)) return false;
    place = rules::Place::folder_above;
    if (folder == folder.root_path() || folder.parent_path() == folder) return true;
  }
}

// Whether an element of `path` as given, from the drive's root down, is a
// link or junction: the way an elevated program takes must not lead through
// one, since a plain process of its user could have made it.
bool leads_through_link(const std::filesystem::path& path) {
  std::filesystem::path level = path.root_path();
  for (const std::filesystem::path& part : path.relative_path()) {
    // A trailing separator yields an empty last part, which names no further level.
    if (part.empty() || part == L".") continue;
    level /= part;
    const DWORD attributes = ::GetFileAttributesW(level.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return true;
  }
  return false;
}

// "\\?\C:\x" as "C:\x": the security calls take the plain form.
std::filesystem::path without_long_prefix(const std::wstring& path) {
  // The UNC form must be tested first, because the shorter prefix matches it too.
  // \\?\UNC\server\share becomes \\server\share; cutting only four characters would leave
  // UNC\server\share, a relative path.
  if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return std::filesystem::path(L"\\\\" + path.substr(8));
  if (path.rfind(L"\\\\?\\", 0) == 0) return std::filesystem::path(path.substr(4));
  return std::filesystem::path(path);
}

}  // namespace

// The object alone, with this user trusted whether elevated or not.
bool writable_only_by_owner(const std::filesystem::path& path) {
  return object_closed(path, rules::Place::file, false);
}

// True for a real directory owned by this user or a system account. Only the owner is looked at,
// not the access list, and a link or junction is refused even when its target would pass.
bool is_own_folder(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return false;
  }
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(path.wstring().c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                              nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const std::unique_ptr<void, LocalFreeDeleter> held(descriptor);
  std::vector<unsigned char> self = current_user_sid();
  return owner != nullptr && principal_of(owner, self) != rules::Principal::other;
}

std::optional<std::filesystem::path> trusted_real_path(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path given = std::filesystem::absolute(path, ec);
  // This must look at the path before canonical() resolves it, since no links are left to find
  // afterwards.
  if (ec || (query_process_elevated() && leads_through_link(given))) return std::nullopt;
  const std::filesystem::path real = std::filesystem::canonical(given, ec);
  if (ec || !whole_path_closed(real)) return std::nullopt;
  return real;
}

bool path_trusted(const std::filesystem::path& path) { return trusted_real_path(path).has_value(); }

std::optional<std::filesystem::path> trusted_elevated_files_folder(const std::filesystem::path& folder) {
  return trusted_real_path(folder);
}

// Uses the location of the open handle and not the path it was opened by, which may lead elsewhere
// by now.
bool opened_file_trusted(const ExecutableFile& file) {
  // The path the system has for the open handle, links and junctions
  // resolved.
  const HANDLE handle = reinterpret_cast<HANDLE>(file.native());
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                     FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return false;
    // On success the length leaves out the terminating null; when the buffer is too small it
    // includes it. A path of 300 characters first returns 301, the buffer grows to 302, and the
    // next call returns 300.
    if (length < buffer.size()) {
      buffer.resize(length);
      break;
    }
    buffer.resize(length + 1);
  }
  return whole_path_closed(without_long_prefix(buffer));
}

}  // namespace tovra::platform
