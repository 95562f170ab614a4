#pragma once
// Start at login. On Windows the per-user Run value holds the quoted path of
// the program itself: it starts unelevated and asks for elevation only when
// a TUN connection needs it, and nothing a user-level process could rewrite
// decides what runs elevated. An older form kept the program's path in the
// value LoginExecutable of the program's own key for an elevating launcher;
// every change of the setting removes that value (before the Run value is
// written, so an old launcher never finds it again). The program's key
// itself is never deleted. On Linux the start is an XDG autostart entry.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "desktop/state/ports/app_handle.h"
#include "desktop/state/store/app_state.h"
#include "platform/registry.h"

namespace tovra::shell {

inline constexpr std::string_view kLoginExecutableValue = "LoginExecutable";
inline constexpr std::string_view kLoginRunValue = "TovraDesktop";

// The program that starts at login.
struct LoginProgramPaths {
  // The full path of the running program.
  std::function<Result<std::filesystem::path>()> program;
};

// The running program's path as the platform reports it.
Result<std::filesystem::path> running_program_path();

// The Run value: the program's path in double quotes (a Windows path holds
// no quote), no arguments.
std::string login_launcher_command(std::string_view program_path);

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

// The XDG autostart entry in `folder` (xdg_autostart_dir unless a test
// gives its own), written crash-safely; disabling removes it, a missing
// entry counting as removed.
class XdgLaunchAtLogin final : public state::LaunchAtLogin {
 public:
  using FolderSource = std::function<Result<std::filesystem::path>()>;
  XdgLaunchAtLogin(FolderSource folder, LoginProgramPaths paths)
      : folder_(std::move(folder)), paths_(std::move(paths)) {}

  Status apply_launch_at_login(bool enabled) override;

 private:
  FolderSource folder_;
  LoginProgramPaths paths_;
};

// The set_launch_at_login command: applies the setting to the registry,
// stores it, and undoes the registry change when storing fails.
Status set_launch_at_login(state::AppHandle& app, state::TovraAppState& state, bool enabled);

}  // namespace tovra::shell
