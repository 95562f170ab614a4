// Linux implementation of the platform leaf functions (see platform.h).

#include "platform/messages.h"
#include "platform/platform.h"
#include "common/text/text.h"
#include "platform/facility_names.h"
#include "platform/process_mode.h"
#include "platform/posix/folder_flush.h"
#include "platform/posix/unique_fd.h"

#include <fcntl.h>
#include <malloc.h>
#include <linux/capability.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <string>
#include <cstdlib>
#include <system_error>

namespace tovra::platform {
namespace {

std::unexpected<Error> fail_errno() { return fail(os_error_text(errno)); }

Status fsync_folder(const std::filesystem::path& folder) {
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail_errno();
  return flush_folder(fd.get());
}

bool is_alpha(std::string_view s) {
  for (const char c : s) {
    if (std::isalpha(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

bool is_digit(std::string_view s) {
  for (const char c : s) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

// "en_US.UTF-8@euro" -> "en-US"; empty for "C", "POSIX" and anything that is
// not language[_REGION].
std::string locale_to_bcp47(std::string_view value) {
  const auto cut = value.find_first_of(".@");
  if (cut != std::string_view::npos) value = value.substr(0, cut);
  if (value == "C" || value == "POSIX") return {};

  std::string_view language = value;
  std::string_view region;
  const auto sep = value.find('_');
  if (sep != std::string_view::npos) {
    language = value.substr(0, sep);
    region = value.substr(sep + 1);
  }
  if (language.size() < 2 || language.size() > 3 || !is_alpha(language)) return {};
  const bool region_ok = region.empty() || (region.size() == 2 && is_alpha(region)) ||
                         (region.size() == 3 && is_digit(region));
  if (!region_ok) return {};

  std::string out;
  for (const char c : language) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!region.empty()) {
    out += '-';
    for (const char c : region) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

}  // namespace

// ---- errors ---------------------------------------------------------------

int last_os_error() { return errno; }

std::string os_error_text(int code) {
  // libstdc++ builds this message with strerror_r, so it is thread-safe.
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

// ---- files ----------------------------------------------------------------

namespace {

// Writes all of `bytes` to `fd`, flushes them to the disk and closes it.
// The step that failed (errno says why), or nothing.
std::optional<NewFileFailure::Step> write_flush_close(UniqueFd& fd, std::string_view bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd.get(), data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return NewFileFailure::Step::Write;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return NewFileFailure::Step::Flush;
  // Some file systems (NFS) report write-back failures only at close.
  if (::close(fd.release()) != 0) return NewFileFailure::Step::Flush;
  return std::nullopt;
}

}  // namespace

Status write_file_flushed(const std::filesystem::path& path, std::string_view bytes, FileAccess access) {
  // 0666 would be the usual default; 0644 keeps the files out of reach of
  // other users' writes even under a permissive umask. The umask still applies.
  const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0644;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return fail_errno();
  // An existing file keeps its mode through O_TRUNC; owner-only has to hold
  // for it as well.
  if (access == FileAccess::OwnerOnly && ::fchmod(fd.get(), 0600) != 0) return fail_errno();

  if (write_flush_close(fd, bytes)) return fail_errno();
  return ok();
}

std::expected<void, NewFileFailure> write_new_file(const std::filesystem::path& path, std::string_view bytes,
                                                   FileAccess access) {
  using Step = NewFileFailure::Step;
  const auto failed = [](Step step) { return std::unexpected(NewFileFailure{step, os_error_text(errno)}); };
  const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0644;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return failed(Step::Create);
  if (const auto step = write_flush_close(fd, bytes)) return failed(*step);
  return {};
}

Result<bool> is_link_or_reparse_point(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return fail_errno();
  }
  return S_ISLNK(st.st_mode);
}

Status append_to_file(const std::filesystem::path& path, std::string_view bytes, FileAccess access) {
  // A link planted at the log's name is never written through.
  const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0644;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0) return fail_errno();
  ssize_t n;
  do {
    n = ::write(fd.get(), bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail_errno();
  if (::close(fd.release()) != 0) return fail_errno();
  return ok();
}

bool has_execute_permission(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

Status truncate_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (fd.get() < 0) return fail_errno();
  if (::close(fd.release()) != 0) return fail_errno();
  return ok();
}

Status replace_file_durable(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail_errno();
  std::filesystem::path folder = to.parent_path();
  if (folder.empty()) folder = ".";
  return fsync_folder(folder);
}

std::string_view system_proxy_name() { return "desktop proxy setting"; }
std::string_view system_proxy_interface_name() { return "desktop proxy setting"; }
std::string_view system_proxy_short_name() { return "desktop proxy setting"; }
std::string_view operating_system_name() { return "Linux"; }

SystemDescription describe_system(std::string_view) {
  // The distribution's own name for itself ("Debian GNU/Linux 12 (bookworm)").
  std::string version = "Linux";
  std::ifstream release("/etc/os-release");
  for (std::string line; std::getline(release, line);) {
    if (!line.starts_with("PRETTY_NAME=")) continue;
    std::string value = line.substr(12);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (!value.empty() && value.size() <= 200 && text::is_valid_utf8(value)) version = value;
    break;
  }
  return {"linux", version, "Linux Desktop"};
}

bool can_create_tunnel() { return is_elevated(); }

Status create_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail_errno();
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fail_errno();
  if (!S_ISDIR(st.st_mode)) return fail(os_error_text(ENOTDIR));
  // Only the user's own folder is changed; a folder of another owner (a
  // data folder given on purpose) is left as it is.
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return fail_errno();
  return ok();
}

Result<std::string> read_file(const std::filesystem::path& path, LinkAtEnd links) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer.
  const int refuse = links == LinkAtEnd::Refuse ? O_NOFOLLOW | O_NONBLOCK | O_NOCTTY : 0;
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | refuse));
  if (fd.get() < 0) return fail_errno();

  std::string out;
  struct stat st {};
  const bool known = ::fstat(fd.get(), &st) == 0;
  // A folder is left to the read below, which says what it is.
  if (refuse != 0 && (!known || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)))) {
    return fail(std::string(msg::kNotRegularFile));
  }
  // The size is only a hint: /proc files say 0 and files may grow meanwhile.
  if (known && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

Result<FileTail> read_regular_file_tail(const std::filesystem::path& path, std::size_t max_bytes, LinkAtEnd links) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer.
  const int follow = links == LinkAtEnd::Refuse ? O_NOFOLLOW : 0;
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | follow));
  if (fd.get() < 0) return fail_errno();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_errno();
  if (!S_ISREG(st.st_mode)) return fail(std::string(msg::kNotRegularFile));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  FileTail out;
  const std::uint64_t from = size > max_bytes ? size - max_bytes : 0;
  out.cut = from > 0;
  out.bytes.resize(static_cast<std::size_t>(size - from));
  std::size_t got = 0;
  while (got < out.bytes.size()) {
    const ssize_t n = ::pread(fd.get(), out.bytes.data() + got, out.bytes.size() - got,
                              static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_errno();
    if (n == 0) break;  // shrunk meanwhile
    got += static_cast<std::size_t>(n);
  }
  out.bytes.resize(got);
  return out;
}

// ---- time and randomness --------------------------------------------------

std::int64_t precise_system_time_filetime() {
  constexpr std::int64_t kUnixEpochAsFiletime = 116444736000000000;
  constexpr std::int64_t kTicksPerSecond = 10'000'000;
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // tv_nsec is always in [0, 1e9), also before 1970 (tv_sec negative), so
  // the sum below is exact for negative times as well.
  return static_cast<std::int64_t>(ts.tv_sec) * kTicksPerSecond +
         static_cast<std::int64_t>(ts.tv_nsec) / 100 + kUnixEpochAsFiletime;
}

Status random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom returns short counts for large requests or on signals.
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    done += static_cast<std::size_t>(n);
  }
  return ok();
}

// ---- process and user -----------------------------------------------------

bool may_install_system_services() { return ::geteuid() == 0; }

bool query_process_elevated() {
  if (::geteuid() == 0) return true;
  // Without root, CAP_NET_ADMIN is what the elevated work (TUN, routes)
  // needs; capget with pid 0 reads the calling thread's sets. The raw call
  // avoids a dependency on libcap.
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_TO_INDEX(CAP_NET_ADMIN)].effective & CAP_TO_MASK(CAP_NET_ADMIN)) != 0;
}

std::string user_locale_name() {
  // The POSIX order for message texts: LC_ALL, then LC_MESSAGES, then LANG;
  // an empty variable counts as unset.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return locale_to_bcp47(value);
  }
  return {};
}

std::optional<std::filesystem::path> current_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

std::filesystem::path running_program_image() { return "/proc/self/exe"; }

std::optional<std::filesystem::path> started_from_file(const char* argv0) {
  std::error_code ec;
  // A memory copy shows as "/memfd:NAME (deleted)", which names no file.
  if (auto self = current_executable_path(); self && std::filesystem::is_regular_file(*self, ec)) return self;
  if (argv0 == nullptr || *argv0 == '\0') return std::nullopt;
  std::filesystem::path path = std::filesystem::absolute(argv0, ec);
  if (ec) return std::nullopt;
  return path.lexically_normal();
}

std::optional<std::string> get_env(std::string_view name) {
  if (name.empty() || name.find('=') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// ---- digests --------------------------------------------------------------

std::string sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // Fetched once: OpenSSL 3 would look the implementation up again on every
  // call through EVP_sha256(). Never freed, as it lives as long as the process.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr || EVP_Digest(data.data(), data.size(), digest, &size, md, nullptr) != 1 || size != 32) {
    // Only an allocation failure inside OpenSSL gets here; a wrong digest
    // would be worse than stopping, as with any other out-of-memory.
    std::abort();
  }
  return std::string(reinterpret_cast<const char*>(digest), size);
}

void return_large_blocks_when_freed() {
  // glibc raises its mapping threshold after each large block freed, up to
  // 32 MiB, so later large blocks come from the heap and their pages stay
  // resident after they are freed. Setting the threshold fixes it: every
  // block from 128 KiB up is a mapping of its own, unmapped on free.
  (void)::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

}  // namespace tovra::platform
