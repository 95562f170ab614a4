#include <windows.h>

#include <string>
#include <utility>

#include "common/text/path_text.h"
#include "platform/open_folder.h"
#include "platform/windows/unique_handle.h"

namespace tovra::platform {

namespace {

std::unexpected<Error> fail_code(DWORD code) { return fail(os_error_text(static_cast<int>(code))); }

bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::filesystem::path inside(const std::filesystem::path& folder, std::string_view name) {
  return folder / text::utf8_path(std::string(name));
}

}  // namespace

Result<OpenFolder> OpenFolder::open(const std::filesystem::path& folder) {
  // The reparse point itself, were there one; without delete sharing, so the
  // folder keeps its place while it is held.
  HANDLE h = ::CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail_code(::GetLastError());
  win::Handle held(h);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return fail_code(::GetLastError());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return fail_code(ERROR_CANT_ACCESS_FILE);
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return fail_code(ERROR_DIRECTORY);
  return OpenFolder(folder, reinterpret_cast<std::intptr_t>(held.release()));
}

OpenFolder::OpenFolder(OpenFolder&& other) noexcept
    : path_(std::move(other.path_)), native_(std::exchange(other.native_, -1)) {}

OpenFolder& OpenFolder::operator=(OpenFolder&& other) noexcept {
  if (this != &other) {
    if (native_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(native_));
    path_ = std::move(other.path_);
    native_ = std::exchange(other.native_, -1);
  }
  return *this;
}

OpenFolder::~OpenFolder() {
  if (native_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(native_));
}

Status OpenFolder::create_file(std::string_view name, std::string_view bytes, FileAccess) const {
  if (!plain_name(name)) return fail_code(ERROR_INVALID_NAME);
  const std::filesystem::path file = inside(path_, name);
  // CREATE_NEW: whatever is at the name already (a link included) fails the
  // call. No security descriptor of its own: the file inherits its folder's
  // access list, which in the user's data folder is owner-only already.
  win::Handle out(::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!out.valid()) return fail_code(::GetLastError());
  const auto failed = [&](DWORD code) {
    out.reset();
    ::DeleteFileW(file.c_str());
    return fail_code(code);
  };
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(out.get(), bytes.data(), chunk, &written, nullptr)) return failed(::GetLastError());
    bytes.remove_prefix(written);
  }
  if (!::FlushFileBuffers(out.get())) return failed(::GetLastError());
  if (!::CloseHandle(out.release())) {
    const DWORD code = ::GetLastError();
    ::DeleteFileW(file.c_str());
    return fail_code(code);
  }
  return ok();
}

Status OpenFolder::rename(std::string_view from, std::string_view to, bool) const {
  if (!plain_name(from) || !plain_name(to)) return fail_code(ERROR_INVALID_NAME);
  if (!::MoveFileExW(inside(path_, from).c_str(), inside(path_, to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail_code(::GetLastError());
  }
  return ok();
}

Status OpenFolder::link(std::string_view existing, std::string_view name) const {
  if (!plain_name(existing) || !plain_name(name)) return fail_code(ERROR_INVALID_NAME);
  // NTFS logs the new name in order with the write-through moves that
  // follow; FAT has no hard links and says so here.
  if (!::CreateHardLinkW(inside(path_, name).c_str(), inside(path_, existing).c_str(), nullptr)) {
    return fail_code(::GetLastError());
  }
  return ok();
}

void OpenFolder::remove(std::string_view name) const {
  if (plain_name(name)) ::DeleteFileW(inside(path_, name).c_str());
}

}  // namespace tovra::platform
