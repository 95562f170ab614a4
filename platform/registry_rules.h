#pragma once
// What every RegistryStore shares: the registry's own limits on names and
// values (so the stand-ins refuse what Windows would refuse) and the values
// of one key with case-insensitive names.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "platform/registry.h"

namespace tovra::platform::registry_rules {

// A key path: valid UTF-8, backslash-separated, no empty component, each at
// most 255 characters.
Status check_key_path(std::string_view key_path);
// A value name ("" is the key's default value): valid UTF-8, at most 16383 characters.
Status check_value_name(std::string_view name);
// Strings must be valid UTF-8 without NUL (REG_SZ ends at the first NUL).
Status check_value(const RegistryValue& value);
// All three of the above.
Status check_write(std::string_view key_path, std::string_view name, const RegistryValue& value);

// The values of one key in insertion order; names compare ASCII-case-blind
// and keep the spelling of their first write, as in the registry.
class KeyValues {
 public:
  const RegistryValue* find(std::string_view name) const;
  void set(std::string_view name, RegistryValue value);
  // Whether there was such a value.
  bool erase(std::string_view name);

  const std::vector<std::pair<std::string, RegistryValue>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, RegistryValue>> entries_;
};

}  // namespace tovra::platform::registry_rules
