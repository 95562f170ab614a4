#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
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
      form_(std::exchange(other.form_, ExecutableForm::file)) {}

ExecutableFile& ExecutableFile::operator=(ExecutableFile&& other) noexcept {
  if (this != &other) {
    if (native_ >= 0) ::close(static_cast<int>(native_));
    path_ = std::move(other.path_);
    native_ = std::exchange(other.native_, -1);
    form_ = std::exchange(other.form_, ExecutableForm::file);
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

// A memory file that may be sealed and run; -1 (errno set) when the kernel
// has none or refuses executable ones (EACCES with vm.memfd_noexec = 2).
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

// The copy's descriptor opened again read-only, through the descriptor
// itself (no name is looked up); -1 when it cannot be.
int reopen_read_only(int fd) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  int readonly = -1;
  do {
    readonly = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
  } while (readonly < 0 && errno == EINTR);
  return readonly;
}

// SHA-256 of everything `fd` holds, read from its start.
std::optional<std::string> digest_of(int fd) {
  Sha256Stream hash;
  std::vector<char> block(64 * 1024);
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, block.data(), block.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return hash.finish();
    hash.update(std::span<const char>(block.data(), static_cast<std::size_t>(n)));
    at += n;
  }
}

// The copy in the making: a memory file, or a file of its own in a private
// folder (with that folder and the file's name there, to remove it).
class CopyInProgress {
 public:
  CopyInProgress(const CopyInProgress&) = delete;
  CopyInProgress& operator=(const CopyInProgress&) = delete;
  ~CopyInProgress() { drop(); }

  // A memory file, or, where the system refuses executable ones, a private
  // file in `private_dir`; none when neither can be made.
  static std::unique_ptr<CopyInProgress> begin(std::string_view name, const std::filesystem::path& private_dir) {
    const int memory = memory_file(name);
    if (memory >= 0) return std::unique_ptr<CopyInProgress>(new CopyInProgress(memory, -1, {}));
    if (errno != EACCES || private_dir.empty()) return nullptr;
    return in_private_folder(name, private_dir);
  }

  ExecutableForm form() const { return folder_ < 0 ? ExecutableForm::sealed_memory : ExecutableForm::private_file; }
  bool add(std::span<const char> bytes) { return write_all(fd_, bytes); }

  // The finished copy as a read-only descriptor that nothing can change any
  // more: -1 when it could not be finished (the file itself runs then).
  // `read_digest` is the digest of the bytes that went in; a private copy
  // must read back to it (`mismatch` is set when it does not).
  int finish(const std::string& read_digest, bool& mismatch) {
    if (folder_ < 0) {
      // Sealed, the copy can no longer change size or content, nor be
      // unsealed. Then it is opened again read-only and the writable
      // descriptor closed: the kernel refuses to run a file that is open
      // for writing.
      if (::fcntl(fd_, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) return -1;
      const int readonly = reopen_read_only(fd_);
      drop();
      return readonly;
    }
    // Read and run only: no one writes to it again by mistake.
    if (::fchmod(fd_, S_IRUSR | S_IXUSR) != 0) return -1;
    const int readonly = reopen_read_only(fd_);
    drop();  // closes the writable descriptor and removes the name
    if (readonly < 0) return -1;
    const std::optional<std::string> copied = digest_of(readonly);
    if (!copied || *copied != read_digest) {
      ::close(readonly);
      mismatch = copied.has_value();
      return -1;
    }
    return readonly;
  }

 private:
  CopyInProgress(int fd, int folder, std::string name) : fd_(fd), folder_(folder), name_(std::move(name)) {}

  // "{name}.{16 random hex digits}", created in `dir` without following a
  // link, owner-only, and only when the folder is this user's and no one
  // else's to write.
  static std::unique_ptr<CopyInProgress> in_private_folder(std::string_view name, const std::filesystem::path& dir) {
    int folder = -1;
    do {
      folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (folder < 0 && errno == EINTR);
    if (folder < 0) return nullptr;
    struct stat st {};
    if (::fstat(folder, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
      ::close(folder);
      return nullptr;
    }
    std::array<std::uint8_t, 8> random{};
    if (!random_bytes(random)) {
      ::close(folder);
      return nullptr;
    }
    std::string file(name);
    file += '.';
    for (const std::uint8_t byte : random) {
      static constexpr char kHex[] = "0123456789abcdef";
      file += kHex[byte >> 4];
      file += kHex[byte & 0x0F];
    }
    int fd = -1;
    do {
      fd = ::openat(folder, file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRWXU);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      ::close(folder);
      return nullptr;
    }
    return std::unique_ptr<CopyInProgress>(new CopyInProgress(fd, folder, std::move(file)));
  }

  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (folder_ >= 0) {
      ::unlinkat(folder_, name_.c_str(), 0);
      ::close(folder_);
      folder_ = -1;
    }
  }

  int fd_ = -1;
  int folder_ = -1;
  std::string name_;
};

}  // namespace

Status ExecutableFile::read_all_into_copy(std::string_view copy_name,
                                          const std::function<void(std::span<const char>)>& sink,
                                          const std::filesystem::path& private_dir) {
  std::unique_ptr<CopyInProgress> copy = CopyInProgress::begin(copy_name, private_dir);
  // Only a private copy is read back, so only its bytes need a digest here.
  const bool to_private = copy && copy->form() == ExecutableForm::private_file;
  Sha256Stream read_hash;
  std::vector<char> block(64 * 1024);
  for (;;) {
    auto n = read(block);
    if (!n) return fail(n.error().message);
    if (*n == 0) break;
    const std::span<const char> bytes(block.data(), *n);
    sink(bytes);
    if (to_private) read_hash.update(bytes);
    // A copy that cannot be completed is dropped: the file itself runs, as
    // where no copy can be made.
    if (copy && !copy->add(bytes)) copy.reset();
  }
  if (!copy) return ok();
  bool mismatch = false;
  const ExecutableForm form = copy->form();
  const int readonly = copy->finish(read_hash.finish(), mismatch);
  if (mismatch) return fail(os_error_text(EIO));
  if (readonly < 0) return ok();
  ::close(static_cast<int>(native_));
  native_ = readonly;
  form_ = form;
  return ok();
}

bool ExecutableFile::bytes_fixed() const { return form_ != ExecutableForm::file; }

// A process started from the descriptor shows the name the descriptor's own
// link shows (execveat runs that very file).
std::string ExecutableFile::copy_process_path() const {
  if (form_ == ExecutableForm::file || native_ < 0) return {};
  const std::string self = "/proc/self/fd/" + std::to_string(native_);
  std::array<char, 4096> buffer{};
  const ssize_t n = ::readlink(self.c_str(), buffer.data(), buffer.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return {};
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

Result<std::int64_t> ExecutableFile::changed_at() const {
  struct stat st {};
  if (::fstat(static_cast<int>(native_), &st) != 0) return fail(os_error_text(errno));
  return static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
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
