// Windows implementation of the platform leaf functions (see platform.h).

#include "platform/messages.h"
#include "platform/platform.h"
#include "platform/facility_names.h"
#include "platform/process_mode.h"

#include <windows.h>
// After windows.h, which they depend on.
#include <bcrypt.h>
#include <wincrypt.h>
#include <dpapi.h>
#include <winternl.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/windows/unique_handle.h"
#include "platform/windows/wide.h"

namespace tovra::platform {
namespace {

using win::Handle;

std::unexpected<Error> fail_last_error() { return fail(os_error_text(static_cast<int>(::GetLastError()))); }

// NTSTATUS from BCrypt, turned into the Win32 code the message table knows.
std::string ntstatus_text(NTSTATUS status) {
  return os_error_text(static_cast<int>(::RtlNtStatusToDosError(status)));
}

// The longest single transfer WriteFile/ReadFile/BCrypt take (a DWORD/ULONG);
// kept well below it so no count ever wraps.
constexpr std::size_t kChunk = 1u << 30;

DWORD chunk_of(std::size_t left) { return static_cast<DWORD>(std::min(left, kChunk)); }

// Frees a buffer that CryptProtectData / FormatMessageW allocated.
struct LocalFreer {
  void operator()(void* p) const { ::LocalFree(p); }
};

}  // namespace

// ---- errors ---------------------------------------------------------------

int last_os_error() { return static_cast<int>(::GetLastError()); }

std::string os_error_text(int code) {
  wchar_t* buffer = nullptr;
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  const DWORD length = ::FormatMessageW(flags, nullptr, static_cast<DWORD>(code), 0,
                                        reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string message;
  if (length > 0 && buffer != nullptr) {
    std::wstring_view text(buffer, length);
    // The message table ends its texts with CR LF; the period stays.
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n')) text.remove_suffix(1);
    message = win::to_utf8(text);
  }
  if (buffer != nullptr) ::LocalFree(buffer);
  if (message.empty()) message = "Unknown error";
  return message + " (os error " + std::to_string(code) + ")";
}

// ---- files ----------------------------------------------------------------

namespace {

// Writes all of `bytes` to `file`, flushes them to the disk and closes it.
// The step that failed (GetLastError says why), or nothing.
std::optional<NewFileFailure::Step> write_flush_close(Handle& file, std::string_view bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    DWORD written = 0;
    if (!::WriteFile(file.get(), data, chunk_of(left), &written, nullptr)) return NewFileFailure::Step::Write;
    data += written;
    left -= written;
  }
  if (!::FlushFileBuffers(file.get())) return NewFileFailure::Step::Flush;
  if (!::CloseHandle(file.release())) return NewFileFailure::Step::Flush;
  return std::nullopt;
}

}  // namespace

Status write_file_flushed(const std::filesystem::path& path, std::string_view bytes, FileAccess) {
  // No security descriptor of its own: the file inherits its folder's ACL,
  // which in the user's data folder is owner-only already.
  Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return fail_last_error();
  if (write_flush_close(file, bytes)) return fail_last_error();
  return ok();
}

std::expected<void, NewFileFailure> write_new_file(const std::filesystem::path& path, std::string_view bytes,
                                                   FileAccess) {
  using Step = NewFileFailure::Step;
  const auto failed = [](Step step) {
    return std::unexpected(NewFileFailure{step, os_error_text(static_cast<int>(::GetLastError()))});
  };
  // CREATE_NEW fails on any name that exists, a reparse point included, so
  // nothing is ever written through one.
  Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return failed(Step::Create);
  if (const auto step = write_flush_close(file, bytes)) return failed(*step);
  return {};
}

Result<bool> is_link_or_reparse_point(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
    return fail(os_error_text(static_cast<int>(error)));
  }
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

Status append_to_file(const std::filesystem::path& path, std::string_view bytes, FileAccess) {
  Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return fail_last_error();
  // Appenders take turns on a lock byte far past any real content, so the
  // seek to the end and the write are one step for every writer, and readers
  // of the file are never blocked by the lock.
  OVERLAPPED lock_at{};
  lock_at.Offset = 0xFFFFFFFE;
  lock_at.OffsetHigh = 0x7FFFFFFF;
  if (!::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &lock_at)) return fail_last_error();
  Status result = ok();
  LARGE_INTEGER end{};
  DWORD written = 0;
  if (!::SetFilePointerEx(file.get(), LARGE_INTEGER{}, &end, FILE_END) ||
      !::WriteFile(file.get(), bytes.data(), chunk_of(bytes.size()), &written, nullptr)) {
    result = fail_last_error();
  }
  ::UnlockFileEx(file.get(), 0, 1, 0, &lock_at);
  if (!::CloseHandle(file.release()) && result) result = fail_last_error();
  return result;
}

bool has_execute_permission(const std::filesystem::path&) { return false; }

Status truncate_file(const std::filesystem::path& path) {
  // Opened as itself, never through a reparse point, and shared as the log
  // appenders share it.
  Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return fail_last_error();
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof(tag))) return fail_last_error();
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return fail(os_error_text(ERROR_CANT_ACCESS_FILE));
  if (!::SetFilePointerEx(file.get(), LARGE_INTEGER{}, nullptr, FILE_BEGIN) || !::SetEndOfFile(file.get())) {
    return fail_last_error();
  }
  if (!::CloseHandle(file.release())) return fail_last_error();
  return ok();
}

Status replace_file_durable(const std::filesystem::path& from, const std::filesystem::path& to) {
  {
    // The content has to be on the disk before the name points at it;
    // FlushFileBuffers needs a handle with write access.
    Handle source(::CreateFileW(from.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!source.valid()) return fail_last_error();
    if (!::FlushFileBuffers(source.get())) return fail_last_error();
  }
  // One call replaces the target atomically; WRITE_THROUGH returns only once
  // the rename has reached the disk.
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail_last_error();
  }
  return ok();
}

std::string_view system_proxy_name() { return "Windows system proxy"; }
std::string_view system_proxy_interface_name() { return "WinINet"; }
std::string_view system_proxy_short_name() { return "Windows proxy"; }
std::string_view operating_system_name() { return "Windows"; }

SystemDescription describe_system(std::string_view os_variable) {
  return {"windows", os_variable.empty() ? std::string("Windows") : std::string(os_variable), "Windows Desktop"};
}

bool can_create_tunnel() { return true; }

Status create_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(os_error_text(ec.value()));
  return ok();
}

Result<std::string> read_file(const std::filesystem::path& path, LinkAtEnd links) {
  // With FILE_FLAG_OPEN_REPARSE_POINT a link is opened itself, so its
  // attributes tell it apart; without it the link's target is opened.
  const bool refuse = links == LinkAtEnd::Refuse;
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | (refuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  const Handle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, flags, nullptr));
  if (!file.valid()) return fail_last_error();
  if (refuse) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) return fail_last_error();
    constexpr DWORD kNotRegular = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
    if ((info.dwFileAttributes & kNotRegular) != 0 || ::GetFileType(file.get()) != FILE_TYPE_DISK) {
      return fail(std::string(msg::kNotRegularFile));
    }
  }

  std::string out;
  LARGE_INTEGER size{};
  // Only a hint: the file may grow or shrink while it is read.
  if (::GetFileSizeEx(file.get(), &size) && size.QuadPart > 0 &&
      static_cast<unsigned long long>(size.QuadPart) < out.max_size()) {
    out.reserve(static_cast<std::size_t>(size.QuadPart));
  }
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      return fail_last_error();
    }
    if (got == 0) break;
    out.append(buffer.data(), got);
  }
  return out;
}

Result<FileTail> read_regular_file_tail(const std::filesystem::path& path, std::size_t max_bytes, LinkAtEnd links) {
  // With FILE_FLAG_OPEN_REPARSE_POINT a link is opened itself, so its
  // attributes tell it apart; without it the link's target is opened.
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | (links == LinkAtEnd::Refuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  const Handle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, flags, nullptr));
  if (!file.valid()) return fail_last_error();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return fail_last_error();
  constexpr DWORD kNotRegular = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
  if ((info.dwFileAttributes & kNotRegular) != 0 || ::GetFileType(file.get()) != FILE_TYPE_DISK) {
    return fail(std::string(msg::kNotRegularFile));
  }
  const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  FileTail out;
  const std::uint64_t from = size > max_bytes ? size - max_bytes : 0;
  out.cut = from > 0;
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(from);
  if (!::SetFilePointerEx(file.get(), at, nullptr, FILE_BEGIN)) return fail_last_error();
  out.bytes.resize(static_cast<std::size_t>(size - from));
  std::size_t got = 0;
  while (got < out.bytes.size()) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), out.bytes.data() + got, chunk_of(out.bytes.size() - got), &n, nullptr)) {
      return fail_last_error();
    }
    if (n == 0) break;  // shrunk meanwhile
    got += n;
  }
  out.bytes.resize(got);
  return out;
}

// ---- time and randomness --------------------------------------------------

std::int64_t precise_system_time_filetime() {
  FILETIME ft{};
  ::GetSystemTimePreciseAsFileTime(&ft);
  const std::uint64_t ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return static_cast<std::int64_t>(ticks);
}

Status random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const DWORD n = chunk_of(out.size() - done);
    const NTSTATUS status = ::BCryptGenRandom(nullptr, out.data() + done, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) return fail(ntstatus_text(status));
    done += n;
  }
  return ok();
}

// ---- process and user -----------------------------------------------------

bool may_install_system_services() { return query_process_elevated(); }

bool query_process_elevated() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  const Handle token(raw);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size)) return false;
  return elevation.TokenIsElevated != 0;
}

std::string user_locale_name() {
  wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
  const int length = ::GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH);
  // The count includes the terminating zero.
  if (length <= 1) return {};
  return win::to_utf8(std::wstring_view(name, static_cast<std::size_t>(length - 1)));
}

std::optional<std::filesystem::path> current_executable_path() {
  // Paths may exceed MAX_PATH; the call truncates silently, so grow until the
  // result fits with room to spare.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::nullopt;
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

std::filesystem::path running_program_image() { return current_executable_path().value_or(std::filesystem::path()); }

std::optional<std::filesystem::path> started_from_file(const char*) { return current_executable_path(); }

std::optional<std::string> get_env(std::string_view name) {
  if (name.empty() || name.find('=') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const auto wide_name = win::to_wide(name);
  if (!wide_name) return std::nullopt;
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length = ::GetEnvironmentVariableW(wide_name->c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      // Zero is both "unset" and "set to the empty string".
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < value.size()) {
      value.resize(length);
      return win::to_utf8(value);
    }
    // Too small: the length asked for includes the terminating zero.
    value.resize(length);
  }
}

// ---- protection of secrets ------------------------------------------------

Result<std::string> protect_for_user(std::string_view plain) {
  if (plain.size() > ULONG_MAX) return fail(std::string(msg::kProtectDataTooLarge));
  DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
  DATA_BLOB out{};
  // No UI: a background program must never show a prompt. User scope is the
  // default (no CRYPTPROTECT_LOCAL_MACHINE).
  if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return fail(msg::protect_refused(os_error_text(static_cast<int>(::GetLastError()))));
  }
  const std::unique_ptr<BYTE, LocalFreer> owned(out.pbData);
  return std::string(reinterpret_cast<const char*>(out.pbData), out.cbData);
}

Result<std::string> unprotect_for_user(std::string_view blob) {
  if (blob.size() > ULONG_MAX) return fail(std::string(msg::kProtectedDataTooLarge));
  DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(const_cast<char*>(blob.data()))};
  DATA_BLOB out{};
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return fail(msg::protected_data_refused(os_error_text(static_cast<int>(::GetLastError()))));
  }
  const std::unique_ptr<BYTE, LocalFreer> owned(out.pbData);
  std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::SecureZeroMemory(out.pbData, out.cbData);
  return plain;
}

// ---- digests --------------------------------------------------------------

std::string sha256(std::string_view data) {
  // The algorithm provider is opened once and shared; BCrypt documents
  // provider handles as usable from several threads.
  static const BCRYPT_ALG_HANDLE algorithm = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) std::abort();
    return h;
  }();
  BCRYPT_HASH_HANDLE hash = nullptr;
  // A digest cannot fail short of running out of memory; a wrong digest
  // would be worse than stopping.
  if (!BCRYPT_SUCCESS(::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0))) std::abort();
  const auto* bytes = reinterpret_cast<const UCHAR*>(data.data());
  std::size_t left = data.size();
  while (left > 0) {
    const ULONG n = chunk_of(left);
    if (!BCRYPT_SUCCESS(::BCryptHashData(hash, const_cast<UCHAR*>(bytes), n, 0))) std::abort();
    bytes += n;
    left -= n;
  }
  std::string digest(32, '\0');
  if (!BCRYPT_SUCCESS(::BCryptFinishHash(hash, reinterpret_cast<UCHAR*>(digest.data()), 32, 0))) std::abort();
  ::BCryptDestroyHash(hash);
  return digest;
}

void return_large_blocks_when_freed() {
  // Nothing to set: the Windows heap serves blocks above its virtual-memory
  // threshold (about 1 MiB in a 64-bit process) from allocations of their
  // own and releases them on free.
}

}  // namespace tovra::platform
