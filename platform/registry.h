#pragma once
// Named values under keys of the current user's registry hive (HKCU on
// Windows; a file-backed stand-in with the same behaviour elsewhere).
// Key paths are relative to the hive, with backslashes:
// "Software\\Microsoft\\Windows\\CurrentVersion\\Run". Key and value names
// compare without regard to ASCII case, as in the registry.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"

namespace tovra::platform {

// The per-user proxy settings WinINet reads (ProxyEnable, ProxyServer, ...).
inline constexpr std::string_view kInternetSettingsKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
// Programs started at sign-in, one string value per program.
inline constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// The program's own settings.
inline constexpr std::string_view kProgramKey = "Software\\Tovra\\Desktop";

// A DWORD (REG_DWORD) or a string (REG_SZ, UTF-8 here).
using RegistryValue = std::variant<std::uint32_t, std::string>;

class RegistryStore {
 public:
  virtual ~RegistryStore() = default;

  // The value, or absent when the key or the value does not exist. A value
  // of another type than DWORD or string is an error.
  virtual Result<std::optional<RegistryValue>> read(std::string_view key_path, std::string_view name) = 0;
  // Creates the key when needed; replaces a value of the same name, whatever
  // its type was.
  // A refused write or delete fails with the reason alone (for a change the
  // system refused, its message for the status): the caller names the value.
  virtual Status write(std::string_view key_path, std::string_view name, const RegistryValue& value) = 0;
  // Deleting a value (or key) that does not exist is not an error.
  virtual Status remove(std::string_view key_path, std::string_view name) = 0;
};

// The current user's real registry (on POSIX the file-backed stand-in under
// $XDG_CONFIG_HOME/tovra-registry, else ~/.config/tovra-registry).
std::unique_ptr<RegistryStore> make_system_registry();

// An in-memory store with the same behaviour, for tests of its users.
std::unique_ptr<RegistryStore> make_memory_registry();

}  // namespace tovra::platform
