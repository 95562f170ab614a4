#include "platform/process_mode.h"

#include "common/text/path_text.h"
#include "common/text/text.h"
#include "platform/platform.h"

namespace tovra::platform {

bool is_safe_ui_qa_for(std::optional<std::string> env_value, std::optional<std::filesystem::path> exe) {
  // Exactly "1": no trimming, any other value counts as unset.
  if (env_value && *env_value == "1") return true;
  if (!exe) return false;
  // A name that cannot be converted holds characters that could never match
  // the ASCII program name.
  const Result<std::string> name = text::path_text(exe->filename());
  return name && text::iequals_ascii(*name, kSafeUiQaProgramName);
}

bool is_safe_ui_qa() { return is_safe_ui_qa_for(get_env(kSafeUiQaVariable), current_executable_path()); }

bool is_elevated() {
  static const bool elevated = query_process_elevated();
  return elevated;
}

}  // namespace tovra::platform
