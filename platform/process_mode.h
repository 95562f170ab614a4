#pragma once
// Small predicates that many flows ask: safe UI QA mode, administrator
// rights, and the shutdown guard of every state-changing flow.

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tovra::shell {

inline constexpr std::string_view kSafeUiQaVariable = "TOVRA_SAFE_UI_QA";
inline constexpr std::string_view kSafeUiQaProgramName = "tovra-safe-ui-qa.exe";
inline constexpr std::string_view kShutdownInProgress = "application shutdown is already in progress";

// Safe UI QA mode: TOVRA_SAFE_UI_QA is exactly "1", or the program file is
// named tovra-safe-ui-qa.exe (ASCII case ignored). Read at every call.
bool is_safe_ui_qa();
// The same decision from the variable's value and the program's path.
bool is_safe_ui_qa_for(std::optional<std::string> env_value, std::optional<std::filesystem::path> exe);

// Whether the process runs elevated. Asked of the OS once; the first answer
// is kept for the life of the process (safe against concurrent first calls).
bool is_elevated();

// The first step of every state-changing command body and task: fails with
// kShutdownInProgress once shutdown has begun. Reads the flag without a lock.
Status command_guard(const std::atomic<bool>& shutdown_started);

}  // namespace tovra::shell
