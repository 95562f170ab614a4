/*
 * Holds an executable open through one handle, reads and identifies it through that handle, and
 * computes SHA-256 over data given in pieces. The handle lives in native_, where -1 means none,
 * and the object that holds it closes it. Reading, identity and change time all ask the handle and
 * not the path, so they speak of the same file. A hash stream takes any number of update() calls
 * and then one finish().
 */
#include <windows.h>
// After windows.h, which it depends on.
#include <bcrypt.h>

#include <cstdlib>
#include <vector>

#include "platform/executable_file.h"
#include "platform/platform.h"
#include "platform/sha256_stream.h"
#include "platform/windows/wide.h"

namespace tovra::platform {

Result<ExecutableFile> ExecutableFile::open(const std::filesystem::path& path) {
  // Read sharing only: while this handle is open nobody can write, rename
  // or delete the file, so what is checked through it is what starts.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(os_error_text(static_cast<int>(::GetLastError())));
  // Zeroed so that a failed query leaves the attributes at 0, and the error choice below then
  // falls to GetLastError.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    // A directory is refused after a call that succeeded, so there is no system error to report
    // and one is supplied. The code is taken before CloseHandle, which could replace it.
    const DWORD code = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ERROR_ACCESS_DENIED : ::GetLastError();
    ::CloseHandle(h);
    return fail(os_error_text(static_cast<int>(code)));
  }
  return ExecutableFile(path, reinterpret_cast<std::intptr_t>(h));
}

// The source is left with -1, so only one of the two objects closes the handle.
ExecutableFile::ExecutableFile(ExecutableFile&& other) noexcept
    : path_(std::move(other.path_)),
      native_(std::exchange(other.native_, -1)),
      form_(std::exchange(other.form_, ExecutableForm::file)) {}

ExecutableFile& ExecutableFile::operator=(ExecutableFile&& other) noexcept {
  // Without this test a self-move would close the handle and then go on using it.
  if (this != &other) {
    if (native_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(native_));
    path_ = std::move(other.path_);
    native_ = std::exchange(other.native_, -1);
    form_ = std::exchange(other.form_, ExecutableForm::file);
  }
  return *this;
}

ExecutableFile::~ExecutableFile() {
  if (native_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(native_));
}

// Reads from the handle's current position and may return less than the buffer holds; 0 means the
// end of the file.
Result<std::size_t> ExecutableFile::read(std::span<char> buffer) {
  DWORD got = 0;
  // ReadFile takes a 32-bit count. Uncapped, a buffer of exactly 4 GiB would be cut to 0 and look
  // like the end of the file.
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  if (!::ReadFile(reinterpret_cast<HANDLE>(native_), buffer.data(), want, &got, nullptr)) {
    return fail(os_error_text(static_cast<int>(::GetLastError())));
  }
  return static_cast<std::size_t>(got);
}

Status ExecutableFile::read_all_into_copy(std::string_view, const std::function<void(std::span<const char>)>& sink,
                                          const std::filesystem::path&) {
  // No copy here: the handle, which shares only reading, keeps the file as
  // it was read until the process has started from it.
  std::vector<char> block(64 * 1024);
  // Starts where the last read stopped, so bytes already taken through read() do not reach the
  // sink. The sink may have had several blocks before a later read fails, so what it gathered
  // counts only once ok() is returned.
  for (;;) {
    TOVRA_ASSIGN(const std::size_t n, read(block));
    if (n == 0) return ok();
    sink(std::span<const char>(block.data(), n));
  }
}

// No one can write the file while the handle that shares only reading is open.
bool ExecutableFile::bytes_fixed() const { return native_ != -1; }

// The process runs from the file itself and shows its path.
std::string ExecutableFile::copy_process_path() const { return {}; }

// ChangeTime also moves when only metadata changes, unlike the last write time in identity(). The
// value stays in Windows units of 100 ns.
Result<std::int64_t> ExecutableFile::changed_at() const {
  FILE_BASIC_INFO info{};
  if (!::GetFileInformationByHandleEx(reinterpret_cast<HANDLE>(native_), FileBasicInfo, &info, sizeof(info))) {
    return fail(os_error_text(static_cast<int>(::GetLastError())));
  }
  return static_cast<std::int64_t>(info.ChangeTime.QuadPart);
}

Result<FileIdentity> ExecutableFile::identity() const {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(reinterpret_cast<HANDLE>(native_), &info)) {
    return fail(os_error_text(static_cast<int>(::GetLastError())));
  }
  FileIdentity id;
  id.device = info.dwVolumeSerialNumber;
  // Widened before the shift, since shifting a 32-bit value by 32 is undefined. For the size
  // below, high 1 and low 5 give 4294967301.
  id.file = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  id.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  id.modified = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                          info.ftLastWriteTime.dwLowDateTime);
  return id;
}

namespace {

BCRYPT_ALG_HANDLE sha256_algorithm() {
  // Opened on first use, with the language guarding against two threads doing so at once, and kept
  // until the process ends because every stream shares it.
  static const BCRYPT_ALG_HANDLE algorithm = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) std::abort();
    return h;
  }();
  return algorithm;
}

}  // namespace

Sha256Stream::Sha256Stream() {
  BCRYPT_HASH_HANDLE hash = nullptr;
  // As with sha256(): only running out of memory gets here.
  if (!BCRYPT_SUCCESS(::BCryptCreateHash(sha256_algorithm(), &hash, nullptr, 0, nullptr, 0, 0))) std::abort();
  state_ = hash;
}

Sha256Stream::~Sha256Stream() { ::BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(state_)); }

void Sha256Stream::update(std::span<const char> bytes) {
  const auto* p = reinterpret_cast<const UCHAR*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {
    // BCryptHashData takes a 32-bit length, so 2.5 GiB goes in as 1, 1 and 0.5 GiB. Empty input
    // makes no call.
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(left, 1u << 30));
    if (!BCRYPT_SUCCESS(::BCryptHashData(static_cast<BCRYPT_HASH_HANDLE>(state_), const_cast<UCHAR*>(p), n, 0)))
      std::abort();
    p += n;
    left -= n;
  }
}

// Gives 32 raw bytes, not hex text. The hash object cannot take more data afterwards.
std::string Sha256Stream::finish() {
  std::string digest(32, '\0');
  if (!BCRYPT_SUCCESS(::BCryptFinishHash(static_cast<BCRYPT_HASH_HANDLE>(state_),
                                         reinterpret_cast<UCHAR*>(digest.data()), 32, 0)))
    std::abort();
  return digest;
}

}  // namespace tovra::platform
