#pragma once
// How this process runs: safe UI QA mode and administrator rights. Asked by
// many flows at every layer, so they live below all of them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovra::platform {

inline constexpr std::string_view kSafeUiQaVariable = "TOVRA_SAFE_UI_QA";
inline constexpr std::string_view kSafeUiQaProgramName = "tovra-safe-ui-qa.exe";

// Safe UI QA mode: TOVRA_SAFE_UI_QA is exactly "1", or the program file is
// named tovra-safe-ui-qa.exe (ASCII case ignored). Read at every call.
bool is_safe_ui_qa();
// The same decision from the variable's value and the program's path.
bool is_safe_ui_qa_for(std::optional<std::string> env_value, std::optional<std::filesystem::path> exe);

// Whether the process runs elevated (query_process_elevated). Asked of the OS
// once; the first answer is kept for the life of the process (safe against
// concurrent first calls).
bool is_elevated();

// Whether this program can make a TUN interface: on Windows always (an
// elevated restart is offered); on Linux only when elevated (root, or
// CAP_NET_ADMIN given to the program as a file capability).
bool can_create_tunnel();

}  // namespace tovra::platform
