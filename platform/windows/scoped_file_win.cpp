#include <windows.h>

#include <cwctype>
#include <optional>
#include <string>

#include "platform/scoped_file.h"
#include "platform/windows/unique_handle.h"
#include "platform/windows/wide.h"

namespace tovra::platform {

namespace fs = std::filesystem;

namespace {

// The handle's final path, without the "\\?\" prefix, in lower case for the
// comparison (the file system ignores letter case).
std::optional<std::wstring> final_path(HANDLE h) {
  std::wstring buffer(1024, L'\0');
  DWORD n = ::GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
  if (n >= buffer.size()) {
    buffer.resize(n + 1);
    n = ::GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
  }
  if (n == 0 || n >= buffer.size()) return std::nullopt;
  buffer.resize(n);
  if (buffer.rfind(L"\\\\?\\UNC\\", 0) == 0) buffer = L"\\\\" + buffer.substr(8);
  else if (buffer.rfind(L"\\\\?\\", 0) == 0) buffer = buffer.substr(4);
  for (wchar_t& c : buffer) c = static_cast<wchar_t>(std::towlower(c));
  return buffer;
}

// A scope folder's final path when it is no reparse point itself.
std::optional<std::wstring> usable_root(const fs::path& folder) {
  const std::wstring wide = folder.wstring();
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return std::nullopt;
  }
  win::Handle h(::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return std::nullopt;
  return final_path(h.get());
}

bool below(const std::wstring& root, const std::wstring& target) {
  if (target.size() <= root.size() || target.compare(0, root.size(), root) != 0) return false;
  return root.back() == L'\\' || target[root.size()] == L'\\';
}

}  // namespace

ScopedFile read_file_in_scope(const std::vector<fs::path>& scope, const fs::path& file) {
  ScopedFile out;
  if (!file.is_absolute()) return out;
  // The reparse point itself is opened, never what it points at.
  win::Handle h(::CreateFileW(file.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!h.valid()) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) out.status = ScopedFile::Status::unreadable;
    return out;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      ::GetFileType(h.get()) != FILE_TYPE_DISK) {
    return out;
  }
  const std::optional<std::wstring> real = final_path(h.get());
  if (!real) return out;
  bool inside = false;
  for (const fs::path& folder : scope) {
    const std::optional<std::wstring> root = usable_root(folder);
    if (root && below(*root, *real)) {
      inside = true;
      break;
    }
  }
  if (!inside) return out;
  std::string bytes;
  char buffer[64 * 1024];
  while (true) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buffer, sizeof buffer, &n, nullptr)) {
      out.status = ScopedFile::Status::unreadable;
      return out;
    }
    if (n == 0) break;
    bytes.append(buffer, n);
  }
  out.status = ScopedFile::Status::read;
  out.bytes = std::move(bytes);
  return out;
}

}  // namespace tovra::platform
