/*
 * Turns starting at login on or off and keeps the stored setting in step with the system's
 * registration. set_launch_at_login changes the registration first, then the setting in memory,
 * then saves the state; if saving fails, it takes the first two back. The registration itself is
 * either a pair of registry values or an autostart entry file, depending on the class that carries
 * it out.
 */
#include "desktop/shell/launch_at_login.h"

#include <system_error>
#include <utility>

#include "common/text/path_text.h"
#include "desktop/shell/messages.h"
#include "desktop/state/store/operation_guard.h"
#include "desktop/state/store/state_transaction.h"
#include "platform/pending_file.h"
#include "platform/platform.h"
#include "platform/xdg_autostart.h"

namespace tovra::shell {
Result<std::filesystem::path> running_program_path() {
  auto path = platform::current_executable_path();
  if (!path) return fail(std::string(msg::kProgramPathUnavailable));
  return std::move(*path);
}

// The quotes keep a path with spaces together: without them, C:\Program Files\App\app.exe could be
// read as the program C:\Program with arguments.
std::string login_launcher_command(std::string_view program_path) {
  return "\"" + std::string(program_path) + "\"";
}

Status RegistryLaunchAtLogin::set_login_registry_value(std::string_view key_path, std::string_view name,
                                                       const std::optional<std::string>& text) {
  // No text means the value is removed, which differs from writing an empty one.
  Status done = text ? registry_.write(key_path, name, platform::RegistryValue(*text))
                     : registry_.remove(key_path, name);
  if (!done) {
    return fail(msg::login_setting_failed(name, done.error().message));
  }
  return ok();
}

Status RegistryLaunchAtLogin::apply_launch_at_login(bool enabled) {
  // Turning it off needs no program path, so it still works when that path cannot be found.
  if (!enabled) {
    TOVRA_TRY(set_login_registry_value(platform::kRunKey, kLoginRunValue, std::nullopt));
    return set_login_registry_value(platform::kProgramKey, kLoginExecutableValue, std::nullopt);
  }
  // Both steps that can fail on the path come before the first registry change, so such a failure
  // leaves the registry as it was.
  TOVRA_ASSIGN(const std::filesystem::path program, paths_.program());
  TOVRA_ASSIGN(const std::string program_text, text::path_text(program));
  // The old launcher read this value at login and ran it elevated; gone
  // first, a Run value of that form left by a failed write starts nothing.
  TOVRA_TRY(set_login_registry_value(platform::kProgramKey, kLoginExecutableValue, std::nullopt));
  return set_login_registry_value(platform::kRunKey, kLoginRunValue, login_launcher_command(program_text));
}

Status XdgLaunchAtLogin::apply_launch_at_login(bool enabled) {
  TOVRA_ASSIGN(const std::filesystem::path folder, folder_());
  const std::filesystem::path entry = folder / std::string(platform::kAutostartEntryFileName);
  if (!enabled) {
    std::error_code ec;
    // A missing entry is no error: remove then returns false and leaves `ec` clear, so turning it
    // off twice succeeds.
    std::filesystem::remove(entry, ec);
    if (ec) return fail(msg::autostart_entry_failed(text::shown_path(entry), platform::os_error_text(ec.value())));
    return ok();
  }
  TOVRA_ASSIGN(const std::filesystem::path program, paths_.program());
  // Made before the folder is created, so a program path that gives no entry text leaves nothing
  // behind on disk.
  auto text = platform::autostart_entry_text(program);
  if (!text) return fail(msg::autostart_entry_failed(text::shown_path(entry), text.error().message));
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(msg::autostart_entry_failed(text::shown_path(entry), platform::os_error_text(ec.value())));
  if (Status written = platform::write_file_atomically(entry, *text, platform::FileAccess::Shared); !written) {
    return fail(msg::autostart_entry_failed(text::shown_path(entry), written.error().message));
  }
  return ok();
}

Status set_launch_at_login(state::AppHandle& app, state::TovraAppState& state, bool enabled) {
  // Held until the return, so the rollback below belongs to the same operation as the change it
  // undoes.
  TOVRA_ASSIGN(const sync::FifoGuard operation, state::begin_operation(state));
  struct Now {
    bool enabled = false;
    state::OverwriteBlocks blocked;
  };
  // Both values are copied in one visit to the state, so they describe the same moment.
  const Now now = state.data.with([](state::AppStateData& d) { return Now{d.settings.launch_at_login, d.overwrite_blocked}; });
  const bool previous = now.enabled;
  // The transaction would leave a blocked settings.json alone: the next
  // start would read the old choice and undo the registration.
  TOVRA_TRY(state::refuse_blocked_write(now.blocked, {.settings = true}));

  // A refused registry change leaves the setting as it was.
  TOVRA_TRY(app.launch_at_login.apply_launch_at_login(enabled));
  // The save below is given only the state, so the new choice has to be in it first.
  state.data.with([&](state::AppStateData& d) { d.settings.launch_at_login = enabled; });

  auto persisted = state::persist_state_transaction(state, std::nullopt);
  if (persisted) return ok();

  const std::string persist_error = std::move(persisted).error().message;
  state.data.with([&](state::AppStateData& d) { d.settings.launch_at_login = previous; });
  // Applies the old choice again: if the user went from off to on and saving failed, `previous` is
  // false and this call removes the new registration.
  auto rolled_back = app.launch_at_login.apply_launch_at_login(previous);
  // A successful rollback is still a failure for the caller, since the requested change did not
  // take place. If the rollback fails too, the text carries both errors.
  if (rolled_back) return fail(msg::launch_at_login_rolled_back(persist_error));
  return fail(msg::launch_at_login_rollback_failed(persist_error, rolled_back.error().message));
}

}  // namespace tovra::shell
