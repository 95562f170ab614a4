// Per-user protection of secrets on Linux, standing in for DPAPI user scope:
// AES-256-GCM with a random key in the user's config folder, owner-only and
// outside the program's data folder, so copying the data folder to another
// account or machine does not carry the key along.
//
// Blob: magic "TVP\x01" | 12-byte nonce | ciphertext | 16-byte tag. The magic
// is also the AEAD's associated data, so it cannot be swapped unnoticed.

#include "common/text/hex.h"
#include "platform/messages.h"
#include "platform/platform.h"
#include "platform/posix/unique_fd.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace tovra::platform {
namespace {

constexpr std::string_view kMagic{"TVP\x01", 4};
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kOverhead = kMagic.size() + kNonceSize + kTagSize;

using Key = std::array<std::uint8_t, kKeySize>;

// ---- key file ---------------------------------------------------------------


std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

Result<std::filesystem::path> key_path() {
  // XDG says relative values are to be ignored.
  if (auto xdg = get_env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return std::filesystem::path(*xdg) / "tovra-protect" / "user.key";
  }
  std::string home;
  if (auto env = get_env("HOME"); env && !env->empty()) {
    home = *env;
  } else {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16 * 1024);
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr) {
      home = found->pw_dir;
    }
  }
  if (home.empty()) return fail(std::string(msg::kProtectionKeyNoPlace));
  return std::filesystem::path(home) / ".config" / "tovra-protect" / "user.key";
}

// Creates the key's folder owner-only, or checks that an existing one is ours
// and that nobody else can swap files in it.
Status prepare_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec) return fail(msg::key_folder_not_created(folder.string(), os_error_text(ec.value())));

  if (::mkdir(folder.c_str(), 0700) == 0) {
    // The umask may have taken more than it should; set exactly 0700.
    if (::chmod(folder.c_str(), 0700) != 0) {
      return fail(msg::key_folder_not_private(folder.string(), os_error_text(errno)));
    }
    return ok();
  }
  if (errno != EEXIST) return fail(msg::key_folder_not_created(folder.string(), os_error_text(errno)));

  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fail(msg::key_folder_not_checked(folder.string(), os_error_text(errno)));
  if (!S_ISDIR(st.st_mode)) return fail(msg::key_folder_not_folder(folder.string()));
  if (st.st_uid != ::geteuid()) return fail(msg::key_folder_not_own(folder.string()));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(msg::key_folder_writable(folder.string(), mode_text(st.st_mode)));
  }
  return ok();
}

// Reads an existing key; nullopt when there is no key file yet.
Result<std::optional<Key>> read_key(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<Key>{};
    return fail(msg::key_not_opened(path.string(), os_error_text(errno)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(msg::key_not_read(path.string(), os_error_text(errno)));
  if (!S_ISREG(st.st_mode)) return fail(msg::key_not_regular(path.string()));
  if (st.st_uid != ::geteuid()) return fail(msg::key_not_own(path.string()));
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return fail(msg::key_accessible(path.string(), mode_text(st.st_mode)));
  }

  // One byte more than a key, so that a longer file shows up as damaged.
  std::array<std::uint8_t, kKeySize + 1> buffer{};
  std::size_t got = 0;
  while (got < buffer.size()) {
    const ssize_t n = ::read(fd.get(), buffer.data() + got, buffer.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(msg::key_not_read(path.string(), os_error_text(errno)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != kKeySize) {
    OPENSSL_cleanse(buffer.data(), buffer.size());
    return fail(msg::key_damaged(path.string(), got, kKeySize));
  }
  Key key{};
  std::copy_n(buffer.begin(), kKeySize, key.begin());
  OPENSSL_cleanse(buffer.data(), buffer.size());
  return std::optional<Key>(key);
}

Status write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return ok();
}

// Moves `temp` to `path` only if `path` does not exist yet, so of two
// processes creating the key at once exactly one key survives. Returns false
// when another process was first.
Result<bool> publish_no_replace(const std::filesystem::path& temp, const std::filesystem::path& path) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return fail(os_error_text(errno));
  // File systems without RENAME_NOREPLACE (NFS) still refuse link() over an
  // existing name.
  if (::link(temp.c_str(), path.c_str()) == 0) return true;
  if (errno == EEXIST) return false;
  return fail(os_error_text(errno));
}

Status create_key(const std::filesystem::path& path) {
  Key key{};
  if (auto random = random_bytes(key); !random) {
    return fail(msg::key_not_made(path.string(), random.error().message));
  }

  std::array<std::uint8_t, 8> tag{};
  TOVRA_TRY(random_bytes(tag));
  std::string suffix = ".tmp-" + std::to_string(::getpid()) + "-";
  for (const auto byte : tag) suffix += text::kLowerHexDigits[byte & 0x0f];
  const std::filesystem::path temp = path.string() + suffix;

  Status written = [&]() -> Status {
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return fail(os_error_text(errno));
    if (::fchmod(fd.get(), 0600) != 0) return fail(os_error_text(errno));
    TOVRA_TRY(write_all(fd.get(), key.data(), key.size()));
    if (::fsync(fd.get()) != 0) return fail(os_error_text(errno));
    if (::close(fd.release()) != 0) return fail(os_error_text(errno));
    return ok();
  }();
  OPENSSL_cleanse(key.data(), key.size());
  if (!written) {
    ::unlink(temp.c_str());
    return fail(msg::key_not_written(path.string(), written.error().message));
  }

  auto published = publish_no_replace(temp, path);
  // After a rename the temp name is gone already; after link() or a lost
  // race it is still there.
  ::unlink(temp.c_str());
  if (!published) return fail(msg::key_not_stored(path.string(), published.error().message));

  const UniqueFd folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) ::fsync(folder.get());
  return ok();
}

std::mutex g_keys_mutex;
// Keyed by the resolved path: a change of HOME (tests do that) means a
// different user key.
std::map<std::string, Key>& cached_keys() {
  static std::map<std::string, Key> keys;
  return keys;
}

Result<Key> user_key() {
  TOVRA_ASSIGN(const auto path, key_path());
  const std::lock_guard lock(g_keys_mutex);
  auto& keys = cached_keys();
  if (auto it = keys.find(path.string()); it != keys.end()) return it->second;

  TOVRA_TRY(prepare_folder(path.parent_path()));
  TOVRA_ASSIGN(auto existing, read_key(path));
  if (!existing) {
    TOVRA_TRY(create_key(path));
    // Read back whichever key won, ours or a racing process's.
    TOVRA_ASSIGN(existing, read_key(path));
    if (!existing) return fail(msg::key_gone(path.string()));
  }
  keys.emplace(path.string(), *existing);
  return *existing;
}

// ---- AES-256-GCM --------------------------------------------------------------

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// EVP takes int lengths; feed large inputs in slices.
constexpr std::size_t kSlice = 1u << 30;

Result<std::string> seal(const Key& key, std::string_view plain) {
  std::string blob(kOverhead + plain.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  std::copy(kMagic.begin(), kMagic.end(), blob.begin());
  unsigned char* nonce = out + kMagic.size();
  unsigned char* cipher = nonce + kNonceSize;
  unsigned char* tag = cipher + plain.size();
  TOVRA_TRY(random_bytes(std::span(nonce, kNonceSize)));

  const CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool good = ctx != nullptr &&
              EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
              EVP_EncryptUpdate(ctx.get(), nullptr, &len, out, static_cast<int>(kMagic.size())) == 1;
  const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
  for (std::size_t done = 0; good && done < plain.size();) {
    const std::size_t n = std::min(kSlice, plain.size() - done);
    good = EVP_EncryptUpdate(ctx.get(), cipher + done, &len, in + done, static_cast<int>(n)) == 1;
    done += n;
  }
  good = good && EVP_EncryptFinal_ex(ctx.get(), tag, &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) == 1;
  if (!good) return fail(std::string(msg::kProtectCipherFailed));
  return blob;
}

Result<std::string> open_sealed(const Key& key, std::string_view blob) {
  const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
  const unsigned char* nonce = in + kMagic.size();
  const unsigned char* cipher = nonce + kNonceSize;
  const std::size_t cipher_size = blob.size() - kOverhead;
  const unsigned char* tag = cipher + cipher_size;

  std::string plain(cipher_size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  const CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool good = ctx != nullptr &&
              EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &len, in, static_cast<int>(kMagic.size())) == 1;
  for (std::size_t done = 0; good && done < cipher_size;) {
    const std::size_t n = std::min(kSlice, cipher_size - done);
    good = EVP_DecryptUpdate(ctx.get(), out + done, &len, cipher + done, static_cast<int>(n)) == 1;
    done += n;
  }
  // EVP wants a writable tag pointer although it only reads it.
  std::array<unsigned char, kTagSize> expected{};
  std::copy_n(tag, kTagSize, expected.begin());
  good = good &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), expected.data()) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), out + cipher_size, &len) == 1;
  if (!good) {
    // Never hand out plain text that failed the check, not even partly.
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail(std::string(msg::kProtectedDataChanged));
  }
  return plain;
}

}  // namespace

Result<std::string> protect_for_user(std::string_view plain) {
  TOVRA_ASSIGN(const Key key, user_key());
  return seal(key, plain);
}

Result<std::string> unprotect_for_user(std::string_view blob) {
  if (blob.size() < kOverhead) return fail(std::string(msg::kProtectedDataTooShort));
  if (blob.substr(0, kMagic.size()) != kMagic) {
    return fail(std::string(msg::kProtectedDataUnknownFormat));
  }
  TOVRA_ASSIGN(const Key key, user_key());
  return open_sealed(key, blob);
}

}  // namespace tovra::platform
