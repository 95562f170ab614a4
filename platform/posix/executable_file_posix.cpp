#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/executable_file.h"
#include "platform/platform.h"
#include "platform/sha256_stream.h"

namespace tovra::platform {

Result<ExecutableFile> ExecutableFile::open(const std::filesystem::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(os_error_text(errno));
  struct stat st {};
  int code = 0;
  if (::fstat(fd, &st) != 0) {
    code = errno;
  } else if (!S_ISREG(st.st_mode)) {
    code = S_ISDIR(st.st_mode) ? EISDIR : EACCES;
  }
  if (code != 0) {
    ::close(fd);
    return fail(os_error_text(code));
  }
  return ExecutableFile(path, fd);
}

ExecutableFile::ExecutableFile(ExecutableFile&& other) noexcept
    : path_(std::move(other.path_)),
      native_(std::exchange(other.native_, -1)),
      sealed_copy_(std::exchange(other.sealed_copy_, false)) {}

ExecutableFile& ExecutableFile::operator=(ExecutableFile&& other) noexcept {
  if (this != &other) {
    if (native_ >= 0) ::close(static_cast<int>(native_));
    path_ = std::move(other.path_);
    native_ = std::exchange(other.native_, -1);
    sealed_copy_ = std::exchange(other.sealed_copy_, false);
  }
  return *this;
}

ExecutableFile::~ExecutableFile() {
  if (native_ >= 0) ::close(static_cast<int>(native_));
}

Result<std::size_t> ExecutableFile::read(std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(native_), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(os_error_text(errno));
  }
}

namespace {

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

// A memory file that may be sealed and run; -1 when the kernel has none
// (or refuses executable ones).
int memory_file(std::string_view name) {
  const std::string text(name);
  // Where the kernel knows the flag it must be given, or a system that
  // makes memory files non-executable by default would refuse the exec.
  int fd = static_cast<int>(::memfd_create(text.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC));
  if (fd < 0 && errno == EINVAL) fd = static_cast<int>(::memfd_create(text.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
  return fd;
}

bool write_all(int fd, std::span<const char> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Status ExecutableFile::read_all_into_copy(std::string_view copy_name,
                                          const std::function<void(std::span<const char>)>& sink) {
  int copy = memory_file(copy_name);
  std::vector<char> block(64 * 1024);
  for (;;) {
    auto n = read(block);
    if (!n) {
      if (copy >= 0) ::close(copy);
      return fail(n.error().message);
    }
    if (*n == 0) break;
    const std::span<const char> bytes(block.data(), *n);
    sink(bytes);
    // A copy that cannot be completed is dropped: the file itself runs, as
    // where no copy can be made.
    if (copy >= 0 && !write_all(copy, bytes)) {
      ::close(copy);
      copy = -1;
    }
  }
  if (copy < 0) return ok();
  // Sealed, the copy can no longer change size or content, nor be unsealed.
  // Then it is opened again read-only and the writable descriptor closed:
  // the kernel refuses to run a file that is open for writing.
  int readonly = -1;
  if (::fcntl(copy, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) == 0) {
    const std::string self = "/proc/self/fd/" + std::to_string(copy);
    do {
      readonly = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
    } while (readonly < 0 && errno == EINTR);
  }
  ::close(copy);
  if (readonly < 0) return ok();
  ::close(static_cast<int>(native_));
  native_ = readonly;
  sealed_copy_ = true;
  return ok();
}

Result<FileIdentity> ExecutableFile::identity() const {
  struct stat st {};
  if (::fstat(static_cast<int>(native_), &st) != 0) return fail(os_error_text(errno));
  FileIdentity id;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.file = static_cast<std::uint64_t>(st.st_ino);
  id.size = static_cast<std::uint64_t>(st.st_size);
  id.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return id;
}

Sha256Stream::Sha256Stream() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // As with sha256(): only an allocation failure inside OpenSSL gets here.
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) std::abort();
  state_ = ctx;
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(state_)); }

void Sha256Stream::update(std::span<const char> bytes) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(state_), bytes.data(), bytes.size()) != 1) std::abort();
}

std::string Sha256Stream::finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(state_), digest, &size) != 1 || size != 32) std::abort();
  return std::string(reinterpret_cast<const char*>(digest), size);
}

}  // namespace tovra::platform
