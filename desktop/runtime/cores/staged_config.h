#pragma once
// A generated configuration is written beside its target first, checked by
// its core there, and only then moved over the target, so a configuration
// the core refuses never replaces the one a running connection uses.

#include <filesystem>

#include "common/json/value.h"
#include "common/result.h"

namespace tovra::runtime {

struct StagedConfig {
  std::filesystem::path staged;  // tovra-sing-box.next.json
  std::filesystem::path target;  // tovra-sing-box.json
};

// Writes `config` as JSON indented by two spaces, atomically and readable by
// the owner alone, to the target's name with its extension replaced by
// "next.json". On failure the staged file is gone and the target untouched.
Result<StagedConfig> write_staged_config(const std::filesystem::path& target, const json::Value& config);
// The same with an already serialised text.
Result<StagedConfig> write_staged_text(const std::filesystem::path& target, std::string_view text);

// Moves the staged file over the target. Error: the system's text; the
// staged file is then removed.
Status commit_staged_config(const StagedConfig& staged);

// Removes the staged file; errors are ignored.
void discard_staged_config(const StagedConfig& staged);

}  // namespace tovra::runtime
