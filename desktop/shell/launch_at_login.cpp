#include "desktop/shell/launch_at_login.h"

#include <utility>

#include "common/text/path_text.h"
#include "desktop/shell/messages.h"
#include "desktop/state/operation_guard.h"
#include "desktop/state/state_transaction.h"
#include "platform/platform.h"

namespace tovra::shell {
Result<std::filesystem::path> running_program_path() {
  auto path = platform::current_executable_path();
  if (!path) return fail(std::string(msg::kProgramPathUnavailable));
  return std::move(*path);
}

std::string login_launcher_command(std::string_view powershell_path) {
  std::string command;
  command += '"';
  command += powershell_path;
  command += '"';
  command += " -NoProfile -NonInteractive -WindowStyle Hidden -Command ";
  command += '"';
  // PowerShell hands the value it reads to Start-Process as one argument, so
  // a program path with blanks needs no quoting of its own.
  command +=
      "Start-Process -Verb RunAs -FilePath (Get-ItemPropertyValue 'HKCU:\\Software\\Tovra\\Desktop' "
      "LoginExecutable)";
  command += '"';
  return command;
}

Status RegistryLaunchAtLogin::set_login_registry_value(std::string_view key_path, std::string_view name,
                                                       const std::optional<std::string>& text) {
  Status done = text ? registry_.write(key_path, name, platform::RegistryValue(*text))
                     : registry_.remove(key_path, name);
  if (!done) {
    return fail(msg::login_setting_failed(name, done.error().message));
  }
  return ok();
}

Status RegistryLaunchAtLogin::apply_launch_at_login(bool enabled) {
  if (!enabled) {
    TOVRA_TRY(set_login_registry_value(platform::kRunKey, kLoginRunValue, std::nullopt));
    return set_login_registry_value(platform::kProgramKey, kLoginExecutableValue, std::nullopt);
  }
  TOVRA_ASSIGN(const std::filesystem::path program, paths_.program());
  TOVRA_ASSIGN(const std::filesystem::path powershell, paths_.system_dir_join(kPowerShellRelativePath));
  TOVRA_ASSIGN(const std::string program_text, text::path_text(program));
  TOVRA_ASSIGN(const std::string powershell_text, text::path_text(powershell));
  TOVRA_TRY(set_login_registry_value(platform::kProgramKey, kLoginExecutableValue, program_text));
  // When this write fails, LoginExecutable stays: it starts nothing alone.
  return set_login_registry_value(platform::kRunKey, kLoginRunValue, login_launcher_command(powershell_text));
}

Status set_launch_at_login(state::AppHandle& app, state::TovraAppState& state, bool enabled) {
  TOVRA_ASSIGN(const sync::FifoGuard operation, state::begin_operation(state));
  const bool previous = state.data.with([](state::AppStateData& d) { return d.settings.launch_at_login; });

  // A refused registry change leaves the setting as it was.
  TOVRA_TRY(app.launch_at_login.apply_launch_at_login(enabled));
  state.data.with([&](state::AppStateData& d) { d.settings.launch_at_login = enabled; });

  auto persisted = state::persist_state_transaction(state, std::nullopt);
  if (persisted) return ok();

  const std::string persist_error = std::move(persisted).error().message;
  state.data.with([&](state::AppStateData& d) { d.settings.launch_at_login = previous; });
  auto rolled_back = app.launch_at_login.apply_launch_at_login(previous);
  if (rolled_back) return fail(msg::launch_at_login_rolled_back(persist_error));
  return fail(msg::launch_at_login_rollback_failed(persist_error, rolled_back.error().message));
}

}  // namespace tovra::shell
