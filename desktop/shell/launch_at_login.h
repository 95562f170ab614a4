#pragma once
// Start at login. The per-user Run value does not start the program itself:
// it starts a hidden PowerShell that reads the program's path from the
// program's own key and launches it elevated, so the user sees the
// elevation prompt at login. Enabling writes LoginExecutable before the Run
// value; disabling removes the Run value first. The program's key itself is
// never deleted.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "desktop/state/app_state.h"
#include "desktop/state/app_handle.h"
#include "platform/registry.h"

namespace tovra::shell {

inline constexpr std::string_view kLoginExecutableValue = "LoginExecutable";
inline constexpr std::string_view kLoginRunValue = "TovraDesktop";
inline constexpr std::string_view kPowerShellRelativePath = "WindowsPowerShell\\v1.0\\powershell.exe";

// Where the two programs of the launcher are.
struct LoginProgramPaths {
  // The full path of the running program.
  std::function<Result<std::filesystem::path>()> program;
  // A path inside the Windows system folder ("Windows system directory is
  // unavailable" when the folder cannot be found).
  std::function<Result<std::filesystem::path>(std::string_view relative)> system_dir_join;
};

// The running program's path as the platform reports it.
Result<std::filesystem::path> running_program_path();

// The Run value: PowerShell, hidden, starting LoginExecutable with RunAs.
std::string login_launcher_command(std::string_view powershell_path);

class RegistryLaunchAtLogin final : public state::LaunchAtLogin {
 public:
  RegistryLaunchAtLogin(platform::RegistryStore& registry, LoginProgramPaths paths)
      : registry_(registry), paths_(std::move(paths)) {}

  Status apply_launch_at_login(bool enabled) override;

  // With a text writes the string value (creating the key); without one
  // deletes it, a missing value or key counting as deleted.
  Status set_login_registry_value(std::string_view key_path, std::string_view name,
                                  const std::optional<std::string>& text);

 private:
  platform::RegistryStore& registry_;
  LoginProgramPaths paths_;
};

// The set_launch_at_login command: applies the setting to the registry,
// stores it, and undoes the registry change when storing fails.
Status set_launch_at_login(state::AppHandle& app, state::TovraAppState& state, bool enabled);

}  // namespace tovra::shell
