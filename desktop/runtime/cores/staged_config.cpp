#include "desktop/runtime/cores/staged_config.h"

#include <system_error>

#include "desktop/runtime/messages.h"
#include "platform/pending_file.h"
#include "platform/platform.h"

namespace tovra::runtime {

Result<StagedConfig> write_staged_text(const std::filesystem::path& target, std::string_view text) {
  if (!target.has_filename()) return fail(std::string(msg::kStagedConfigNoName));
  StagedConfig staged{target, target};
  staged.staged.replace_extension("next.json");
  if (auto written = platform::write_file_atomically(staged.staged, text, platform::FileAccess::OwnerOnly); !written) {
    discard_staged_config(staged);
    return fail(std::move(written).error());
  }
  return staged;
}

Result<StagedConfig> write_staged_config(const std::filesystem::path& target, const json::Value& config) {
  return write_staged_text(target, json::to_indented(config));
}

Status commit_staged_config(const StagedConfig& staged) {
  if (auto moved = platform::replace_file_durable(staged.staged, staged.target); !moved) {
    discard_staged_config(staged);
    return moved;
  }
  return {};
}

void discard_staged_config(const StagedConfig& staged) {
  std::error_code ec;
  std::filesystem::remove(staged.staged, ec);
}

}  // namespace tovra::runtime
