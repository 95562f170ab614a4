#pragma once
// The user-facing and log texts of the shell (backup, launch at login, the
// command dispatcher), kept together so the wording is reviewed in one place.

#include <string>
#include <string_view>

namespace tovra::shell::msg {

// backup
inline constexpr std::string_view kBackupHwidInvalid =
    "backup HWID is invalid: a device identifier needs at least 16 characters besides surrounding white space";
inline constexpr std::string_view kBackupTooManyServers = "backup contains too many servers";
inline constexpr std::string_view kBackupInvalidServer = "backup contains an invalid or duplicate server";
inline constexpr std::string_view kBackupSubscriptionInvalid = "backup subscription metadata is invalid";
inline constexpr std::string_view kBackupSettingsMissing = "backup.settings missing";
inline constexpr std::string_view kBackupServersMissing = "backup.servers missing";

// launch at login
inline constexpr std::string_view kProgramPathUnavailable = "the path of the running program is unavailable";

// "Windows login setting {name}: {cause}"
inline std::string login_setting_failed(std::string_view name, std::string_view cause) {
  return "Windows login setting " + std::string(name) + ": " + std::string(cause);
}
// "launch-at-login persistence failed: {cause}; rollback succeeded"
inline std::string launch_at_login_rolled_back(std::string_view cause) {
  return "launch-at-login persistence failed: " + std::string(cause) + "; rollback succeeded";
}
// "launch-at-login persistence failed: {cause}; rollback failed: {rollback}"
inline std::string launch_at_login_rollback_failed(std::string_view cause, std::string_view rollback) {
  return "launch-at-login persistence failed: " + std::string(cause) + "; rollback failed: " + std::string(rollback);
}

// command dispatcher
// "invalid args `{key}` for command `{command}`: {reason}"
inline std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}
// "command {command} missing required key {key}"
inline std::string missing_required_key(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}
// Application-log line of a command body that threw.
inline std::string command_threw(std::string_view command, std::string_view what) {
  return "command " + std::string(command) + " threw an exception: " + std::string(what);
}
inline constexpr std::string_view kUnknownException = "unknown exception";

}  // namespace tovra::shell::msg
