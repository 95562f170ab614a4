// The file-backed stand-in for the current user's registry hive: one file per
// key under $XDG_CONFIG_HOME/tovra-registry (else ~/.config/tovra-registry),
// replaced whole through a temporary file on every change.
//
// File format, one value per line after a header line:
//   tovra-registry 1
//   dword <name> <decimal>
//   sz <name> <text>
// Names escape '%', ' ', CR and LF as %XX; texts escape '%', CR and LF.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <system_error>
#include <utility>

#include "common/text/hex.h"
#include "common/text/text.h"
#include "platform/messages.h"
#include "platform/pending_file.h"
#include "platform/platform.h"
#include "platform/posix/unique_fd.h"
#include "platform/registry.h"
#include "platform/registry_rules.h"

namespace tovra::platform {
namespace {

namespace fs = std::filesystem;
using registry_rules::KeyValues;

constexpr std::string_view kHeader = "tovra-registry 1";

std::optional<fs::path> store_folder() {
  // The XDG rules: a relative XDG_CONFIG_HOME is to be ignored.
  if (const auto config = get_env("XDG_CONFIG_HOME"); config && !config->empty() && (*config)[0] == '/') {
    return fs::path(*config) / "tovra-registry";
  }
  if (const auto home = get_env("HOME"); home && !home->empty()) {
    return fs::path(*home) / ".config" / "tovra-registry";
  }
  return std::nullopt;
}

std::string escape(std::string_view raw, bool escape_space) {
  std::string out;
  out.reserve(raw.size());
  for (const char c : raw) {
    if (c == '%' || c == '\r' || c == '\n' || (escape_space && c == ' ')) {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += text::kUpperHexDigits[byte >> 4];
      out += text::kUpperHexDigits[byte & 0x0f];
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> unescape(std::string_view escaped) {
  std::string out;
  out.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '%') {
      out += escaped[i];
      continue;
    }
    unsigned value = 0;
    if (i + 2 >= escaped.size()) return std::nullopt;
    const auto [end, ec] = std::from_chars(escaped.data() + i + 1, escaped.data() + i + 3, value, 16);
    if (ec != std::errc() || end != escaped.data() + i + 3) return std::nullopt;
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

// The file of one key: its path, lower-cased (names compare case-blind) and
// made into one file name.
fs::path key_file(const fs::path& folder, std::string_view key_path) {
  std::string name;
  for (const char c : text::ascii_lower(key_path)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                       static_cast<unsigned char>(c) >= 0x80;
    if (plain) {
      name += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      name += '%';
      name += text::kUpperHexDigits[byte >> 4];
      name += text::kUpperHexDigits[byte & 0x0f];
    }
  }
  return folder / (name + ".key");
}

std::unexpected<Error> damaged(const fs::path& file, std::string_view what) {
  return fail(msg::registry_file_damaged(file.string(), what));
}

Result<KeyValues> parse(const fs::path& file, std::string_view content) {
  KeyValues values;
  std::size_t pos = 0;
  bool header = true;
  while (pos < content.size()) {
    std::size_t end = content.find('\n', pos);
    if (end == std::string_view::npos) return damaged(file, msg::kRegistryLastLineIncomplete);
    const std::string_view line = content.substr(pos, end - pos);
    pos = end + 1;
    if (header) {
      if (line != kHeader) return damaged(file, msg::kRegistryUnknownHeader);
      header = false;
      continue;
    }
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos) return damaged(file, msg::kRegistryLineIncomplete);
    const std::string_view type = line.substr(0, first);
    const auto name = unescape(line.substr(first + 1, second - first - 1));
    const std::string_view data = line.substr(second + 1);
    if (!name) return damaged(file, msg::kRegistryNameEscape);
    if (type == "dword") {
      std::uint32_t number = 0;
      const auto [ptr, ec] = std::from_chars(data.data(), data.data() + data.size(), number);
      if (ec != std::errc() || ptr != data.data() + data.size()) return damaged(file, msg::kRegistryBadDword);
      values.set(*name, number);
    } else if (type == "sz") {
      auto string = unescape(data);
      if (!string) return damaged(file, msg::kRegistryStringEscape);
      values.set(*name, std::move(*string));
    } else {
      return damaged(file, msg::kRegistryUnknownType);
    }
  }
  if (header && !content.empty()) return damaged(file, msg::kRegistryNoHeader);
  return values;
}

std::string serialize(const KeyValues& values) {
  std::string out(kHeader);
  out += '\n';
  for (const auto& [name, value] : values.entries()) {
    if (const auto* number = std::get_if<std::uint32_t>(&value)) {
      out += "dword " + escape(name, true) + ' ' + std::to_string(*number) + '\n';
    } else {
      out += "sz " + escape(name, true) + ' ' + escape(std::get<std::string>(value), false) + '\n';
    }
  }
  return out;
}

// Absent file: a key that does not exist, so no values.
Result<std::optional<KeyValues>> load(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  TOVRA_ASSIGN(const std::string content, read_file(file));
  TOVRA_ASSIGN(KeyValues values, parse(file, content));
  return values;
}

// Writers take an exclusive flock on the folder's lock file, so that two
// processes changing values of one key do not lose each other's change.
class WriterLock {
 public:
  static Result<WriterLock> take(const fs::path& folder) {
    const fs::path path = folder / ".lock";
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) return fail(os_error_text(errno));
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return fail(os_error_text(errno));
    }
    return WriterLock(std::move(fd));
  }

 private:
  explicit WriterLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;  // closing it releases the flock
};

class FileRegistry final : public RegistryStore {
 public:
  Result<std::optional<RegistryValue>> read(std::string_view key_path, std::string_view name) override {
    TOVRA_TRY(registry_rules::check_key_path(key_path));
    TOVRA_TRY(registry_rules::check_value_name(name));
    TOVRA_ASSIGN(const fs::path folder, folder_or_error());
    TOVRA_ASSIGN(const auto values, load(key_file(folder, key_path)));
    if (!values) return std::nullopt;
    const RegistryValue* value = values->find(name);
    if (value == nullptr) return std::nullopt;
    return *value;
  }

  Status write(std::string_view key_path, std::string_view name, const RegistryValue& value) override {
    TOVRA_TRY(registry_rules::check_write(key_path, name, value));
    TOVRA_ASSIGN(const fs::path folder, folder_or_error());
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(msg::registry_folder_not_made(folder.string(), os_error_text(ec.value())));
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);

    TOVRA_ASSIGN(const WriterLock lock, WriterLock::take(folder));
    const fs::path file = key_file(folder, key_path);
    // A missing key starts empty. Built as a plain record rather than by
    // emplacing into the loaded optional, which GCC 12 under the sanitizers
    // wrongly reports as used uninitialised.
    TOVRA_ASSIGN(std::optional<KeyValues> loaded, load(file));
    KeyValues values = loaded ? std::move(*loaded) : KeyValues{};
    values.set(name, value);
    return store(file, values);
  }

  Status remove(std::string_view key_path, std::string_view name) override {
    TOVRA_TRY(registry_rules::check_key_path(key_path));
    TOVRA_TRY(registry_rules::check_value_name(name));
    TOVRA_ASSIGN(const fs::path folder, folder_or_error());
    std::error_code ec;
    if (!fs::exists(folder, ec)) return ok();

    TOVRA_ASSIGN(const WriterLock lock, WriterLock::take(folder));
    const fs::path file = key_file(folder, key_path);
    TOVRA_ASSIGN(auto values, load(file));
    if (!values || !values->erase(name)) return ok();
    // The key itself stays, as RegDeleteKeyValueW leaves it.
    return store(file, *values);
  }

 private:
  static Result<fs::path> folder_or_error() {
    auto folder = store_folder();
    if (!folder) return fail(std::string(msg::kRegistryNoPlace));
    return *folder;
  }

  static Status store(const fs::path& file, const KeyValues& values) {
    // Under the writer lock; readers see the old values or the new ones.
    return write_file_atomically(file, serialize(values), FileAccess::Shared);
  }
};

}  // namespace

std::unique_ptr<RegistryStore> make_system_registry() { return std::make_unique<FileRegistry>(); }

}  // namespace tovra::platform
