// The in-memory RegistryStore for tests: same rules and results as the
// system stores, nothing persisted.

#include <map>
#include <mutex>

#include "common/text/text.h"
#include "platform/registry.h"
#include "platform/registry_rules.h"

namespace tovra::platform {
namespace {

class MemoryRegistry final : public RegistryStore {
 public:
  Result<std::optional<RegistryValue>> read(std::string_view key_path, std::string_view name) override {
    TOVRA_TRY(registry_rules::check_key_path(key_path));
    TOVRA_TRY(registry_rules::check_value_name(name));
    const std::lock_guard lock(mutex_);
    const auto key = keys_.find(text::ascii_lower(key_path));
    if (key == keys_.end()) return std::nullopt;
    const RegistryValue* value = key->second.find(name);
    if (value == nullptr) return std::nullopt;
    return *value;
  }

  Status write(std::string_view key_path, std::string_view name, const RegistryValue& value) override {
    TOVRA_TRY(registry_rules::check_write(key_path, name, value));
    const std::lock_guard lock(mutex_);
    keys_[text::ascii_lower(key_path)].set(name, value);
    return ok();
  }

  Status remove(std::string_view key_path, std::string_view name) override {
    TOVRA_TRY(registry_rules::check_key_path(key_path));
    TOVRA_TRY(registry_rules::check_value_name(name));
    const std::lock_guard lock(mutex_);
    const auto key = keys_.find(text::ascii_lower(key_path));
    if (key != keys_.end()) key->second.erase(name);
    return ok();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, registry_rules::KeyValues> keys_;
};

}  // namespace

std::unique_ptr<RegistryStore> make_memory_registry() { return std::make_unique<MemoryRegistry>(); }

}  // namespace tovra::platform
