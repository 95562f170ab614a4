#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/process_scan.h"
#include "platform/windows/unique_handle.h"

namespace tovra::platform {

namespace {

using win::Handle;

std::wstring full_path(const std::filesystem::path& path) {
  const std::wstring given = path.wstring();
  const DWORD need = ::GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
  if (need == 0) return given;
  std::wstring out(need, L'\0');
  const DWORD got = ::GetFullPathNameW(given.c_str(), need, out.data(), nullptr);
  if (got == 0 || got >= need) return given;
  out.resize(got);
  return out;
}

// The full image path of an open process; empty when it cannot be read.
std::wstring image_path(HANDLE process) {
  std::wstring buffer(1024, L'\0');
  for (;;) {
    DWORD size = static_cast<DWORD>(buffer.size());
    if (::QueryFullProcessImageNameW(process, 0, buffer.data(), &size)) {
      buffer.resize(size);
      return buffer;
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}

// A file's identity: its volume and file index, whatever path (a junction,
// a redirected folder, another letter case) leads to it; in the form
// ExecutableFile::identity gives.
std::optional<FileIdentity> identity_of(const std::wstring& path) {
  if (path.empty()) return std::nullopt;
  Handle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
  FileIdentity id;
  id.device = info.dwVolumeSerialNumber;
  id.file = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return id;
}

// The user a process runs as: its SID's bytes; empty when unknown.
std::vector<unsigned char> process_user(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
  Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  if (!::IsValidSid(user->User.Sid)) return {};
  const auto* sid = static_cast<const unsigned char*>(user->User.Sid);
  return std::vector<unsigned char>(sid, sid + ::GetLengthSid(user->User.Sid));
}

// This user's process running the file `wanted` is.
bool ours_running(HANDLE process, const FileIdentity& wanted) {
  const std::vector<unsigned char> self = process_user(::GetCurrentProcess());
  if (self.empty() || process_user(process) != self) return false;
  const std::optional<FileIdentity> image = identity_of(image_path(process));
  return image && image->same_file(wanted);
}

struct ProcessEntry {
  DWORD pid;
  DWORD parent;
};

Result<std::vector<ProcessEntry>> snapshot() {
  Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return fail(os_error_text(static_cast<int>(::GetLastError())));
  std::vector<ProcessEntry> list;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL ok = ::Process32FirstW(snap.get(), &entry); ok; ok = ::Process32NextW(snap.get(), &entry)) {
    list.push_back({entry.th32ProcessID, entry.th32ParentProcessID});
  }
  return list;
}

std::uint64_t creation_time(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// Ends the processes that `parent` started, theirs first. A process whose
// recorded parent id is `parent` but that began before it belongs to an
// earlier owner of that id and is left alone.
void end_descendants(const std::vector<ProcessEntry>& table, DWORD parent, std::uint64_t parent_created, int depth) {
  if (depth > 16) return;
  for (const ProcessEntry& e : table) {
    if (e.parent != parent || e.pid == parent || e.pid == ::GetCurrentProcessId()) continue;
    Handle child(::OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, e.pid));
    if (!child.valid()) continue;
    const std::uint64_t created = creation_time(child.get());
    if (created < parent_created) continue;
    end_descendants(table, e.pid, created, depth + 1);
    ::TerminateProcess(child.get(), 1);
  }
}

}  // namespace

Result<std::vector<FoundProcess>> find_processes_running(const LeftCoreQuery& query) {
  // Cores run from their file here (no sealed copies), so the file is what
  // is looked for.
  const std::optional<FileIdentity> wanted = identity_of(full_path(query.program));
  if (!wanted) return fail(os_error_text(static_cast<int>(::GetLastError())));
  TOVRA_ASSIGN(const auto table, snapshot());
  std::vector<FoundProcess> found;
  for (const ProcessEntry& e : table) {
    if (e.pid == 0 || e.pid == ::GetCurrentProcessId()) continue;
    Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, e.pid));
    if (!process.valid()) continue;
    if (ours_running(process.get(), *wanted)) found.push_back({e.pid, *wanted});
  }
  return found;
}

Result<bool> end_process_running(std::int64_t pid, const FileIdentity& image, std::chrono::milliseconds limit,
                                 std::optional<std::chrono::system_clock::time_point> started_by) {
  if (pid <= 0 || pid > 0xFFFFFFFFll || static_cast<DWORD>(pid) == ::GetCurrentProcessId()) return false;
  // The handle pins the process: its id cannot pass to another process while
  // it is open, so the check below and the termination see the same one.
  Handle process(
      ::OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!process.valid()) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_INVALID_PARAMETER) return false;  // no such process
    return fail(os_error_text(static_cast<int>(error)));
  }
  if (!ours_running(process.get(), image)) return false;
  if (started_by) {
    // FILETIME: 100 ns units since 1601; the Unix epoch is 11644473600 s later.
    const std::uint64_t created = creation_time(process.get());
    const auto since_epoch = std::chrono::duration_cast<std::chrono::microseconds>(started_by->time_since_epoch());
    const std::uint64_t limit_ft = static_cast<std::uint64_t>(since_epoch.count()) * 10 + 116444736000000000ull;
    if (created == 0 || created > limit_ft) return false;
  }
  DWORD code = 0;
  if (::GetExitCodeProcess(process.get(), &code) && code != STILL_ACTIVE) return false;
  if (auto table = snapshot()) end_descendants(*table, static_cast<DWORD>(pid), creation_time(process.get()), 0);
  if (!::TerminateProcess(process.get(), 1)) return fail(os_error_text(static_cast<int>(::GetLastError())));
  ::WaitForSingleObject(process.get(), static_cast<DWORD>(std::max<std::int64_t>(limit.count(), 0)));
  return true;
}

}  // namespace tovra::platform
