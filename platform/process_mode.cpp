#include "platform/process_mode.h"

#include "common/text/text.h"
#include "platform/platform.h"

namespace tovra::platform {

bool is_safe_ui_qa_for(std::optional<std::string> env_value, std::optional<std::filesystem::path> exe) {
  // Exactly "1": no trimming, any other value counts as unset.
  if (env_value && *env_value == "1") return true;
  if (!exe) return false;
  std::string name;
  try {
    // A name that cannot be converted holds characters that could never
    // match the ASCII program name.
    const std::u8string u8 = exe->filename().u8string();
    name.assign(u8.begin(), u8.end());
  } catch (...) {
    return false;
  }
  return text::iequals_ascii(name, kSafeUiQaProgramName);
}

bool is_safe_ui_qa() { return is_safe_ui_qa_for(get_env(kSafeUiQaVariable), current_executable_path()); }

bool is_elevated() {
  static const bool elevated = query_process_elevated();
  return elevated;
}

}  // namespace tovra::platform
