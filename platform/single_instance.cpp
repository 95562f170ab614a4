#include "platform/single_instance.h"

namespace tovra::platform {

bool is_valid_lock_name(std::string_view name) {
  if (name.empty() || name.size() > 100) return false;
  for (const char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '.' || c == '-' || c == '_';
    if (!allowed) return false;
  }
  // "." and ".." would name folders, not lock files.
  return name != "." && name != "..";
}

}  // namespace tovra::platform
