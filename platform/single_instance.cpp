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

std::string activation_object_path(std::string_view application_id) {
  // Characters a path element may not hold become '_'.
  std::string path = "/";
  for (char c : application_id) {
    if (c == '.') {
      path += '/';
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
      path += c;
    } else {
      path += '_';
    }
  }
  return path;
}

}  // namespace tovra::platform
