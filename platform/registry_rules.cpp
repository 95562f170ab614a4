#include "platform/registry_rules.h"

#include <algorithm>

#include "common/text/text.h"
#include "platform/messages.h"

namespace tovra::platform::registry_rules {
namespace {

// Characters as Windows counts them: UTF-16 code units.
std::size_t utf16_length(std::string_view utf8) {
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    units += text::next_code_point(utf8, pos) > 0xFFFF ? 2 : 1;
  }
  return units;
}

}  // namespace

Status check_key_path(std::string_view key_path) {
  if (key_path.empty()) return fail(std::string(msg::kRegistryKeyPathEmpty));
  if (!text::is_valid_utf8(key_path)) return fail(std::string(msg::kRegistryKeyPathNotUtf8));
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(key_path.find('\\', start), key_path.size());
    const std::string_view component = key_path.substr(start, end - start);
    if (component.empty()) {
      return fail(msg::registry_key_path_empty_component(key_path));
    }
    if (utf16_length(component) > 255) {
      return fail(msg::registry_key_path_long_component(key_path));
    }
    if (component.find('\0') != std::string_view::npos) {
      return fail(msg::registry_key_path_nul(key_path));
    }
    if (end == key_path.size()) return ok();
    start = end + 1;
  }
}

Status check_value_name(std::string_view name) {
  if (!text::is_valid_utf8(name)) return fail(std::string(msg::kRegistryValueNameNotUtf8));
  if (name.find('\0') != std::string_view::npos) return fail(std::string(msg::kRegistryValueNameNul));
  if (utf16_length(name) > 16383) return fail(std::string(msg::kRegistryValueNameTooLong));
  return ok();
}

Status check_value(const RegistryValue& value) {
  const auto* s = std::get_if<std::string>(&value);
  if (s == nullptr) return ok();
  if (!text::is_valid_utf8(*s)) return fail(std::string(msg::kRegistryStringNotUtf8));
  if (s->find('\0') != std::string::npos) return fail(std::string(msg::kRegistryStringNul));
  return ok();
}

Status check_write(std::string_view key_path, std::string_view name, const RegistryValue& value) {
  TOVRA_TRY(check_key_path(key_path));
  TOVRA_TRY(check_value_name(name));
  return check_value(value);
}

const RegistryValue* KeyValues::find(std::string_view name) const {
  for (const auto& [n, v] : entries_) {
    if (text::iequals_ascii(n, name)) return &v;
  }
  return nullptr;
}

void KeyValues::set(std::string_view name, RegistryValue value) {
  for (auto& [n, v] : entries_) {
    if (text::iequals_ascii(n, name)) {
      v = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::string(name), std::move(value));
}

bool KeyValues::erase(std::string_view name) {
  const auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const auto& entry) { return text::iequals_ascii(entry.first, name); });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

}  // namespace tovra::platform::registry_rules
