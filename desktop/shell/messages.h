#pragma once
// The user-facing and log texts of the shell (backup, launch at login, the
// command dispatcher), kept together so the wording is reviewed in one place.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/facility_names.h"

namespace tovra::shell::msg {

// backup
inline constexpr std::string_view kBackupHwidInvalid =
    "backup HWID is invalid: a device identifier needs at least 16 characters besides surrounding white space";
inline constexpr std::string_view kBackupTooManyServers = "backup contains too many servers";
inline constexpr std::string_view kBackupInvalidServer = "backup contains an invalid or duplicate server";
inline constexpr std::string_view kBackupSubscriptionInvalid = "backup subscription metadata is invalid";
inline constexpr std::string_view kBackupSettingsMissing = "backup.settings missing";
inline constexpr std::string_view kBackupServersMissing = "backup.servers missing";
inline constexpr std::string_view kBackupLabel = "backup";
// An export while `file` could not be read at start-up: the backup would
// hold the defaults loaded in its place and replace the user's last good
// one, which the start-up warning tells them to restore.
// "backup not exported: {file} could not be read at start-up and the backup would hold defaults in its place; the
// earlier backup is kept"
inline std::string backup_refused_blocked(std::string_view file) {
  return "backup not exported: " + std::string(file) +
         " could not be read at start-up and the backup would hold defaults in its place; the earlier backup is kept";
}

// launch at login
// The lists a provider's Xray rules read.
inline constexpr std::string_view kCoreAssetUnknown = "no download address is known for this file";
inline constexpr std::string_view kCoreAssetNotAList = "the download is not a list of the community format";

inline constexpr std::string_view kProgramPathUnavailable = "the path of the running program is unavailable";

// "Windows login setting {name}: {cause}"
inline std::string login_setting_failed(std::string_view name, std::string_view cause) {
  return "Windows login setting " + std::string(name) + ": " + std::string(cause);
}
// "login autostart entry {path}: {cause}"
inline std::string autostart_entry_failed(std::string_view path, std::string_view cause) {
  return "login autostart entry " + std::string(path) + ": " + std::string(cause);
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
// The log line of the interface's first get_snapshot: when the page had
// what it shows first (a start-up that feels slow shows in a support report).
inline std::string first_snapshot_served(std::size_t servers) {
  return "first snapshot served to the interface (" + std::to_string(servers) + " servers)";
}
// relaunch_admin in a host that wired no exit sequence (a test's own).
// A command that runs the cores where this host has no connection runtime.
inline constexpr std::string_view kNoCoreRuntime = "no connection runtime runs in this host";
inline constexpr std::string_view kRelaunchUnavailable = "this host cannot restart the program elevated";
// "invalid args `{key}` for command `{command}`: {reason}"
inline std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}
// "command {command} missing required key {key}"
inline std::string missing_required_key(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}
// A body that reads a key its table entry does not list (a fault of the
// table, caught by any test of the command).
inline std::string undeclared_argument(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " reads argument " + std::string(key) +
         ", which its table entry does not declare";
}
// Application-log line of a command body that threw.
inline std::string command_threw(std::string_view command, std::string_view what) {
  return "command " + std::string(command) + " threw an exception: " + std::string(what);
}
inline constexpr std::string_view kUnknownException = "unknown exception";

// bridge requests
inline constexpr std::string_view kBadRequestPrefix = "bad request: ";
inline constexpr std::string_view kNotJsonObject = "not a JSON object";
inline constexpr std::string_view kCmdNotString = "bad request: \"cmd\" must be a string";

// start-up load and restore: files and secrets
// `source`: the label of the file at start-up, "backup" at a restore.
inline std::string secret_kept(std::string_view source, std::string_view key, std::string_view reason) {
  return std::string(source) + ": the protected " + std::string(key) +
         " could not be unprotected and is kept as stored: " + std::string(reason);
}
inline std::string server_details_kept(std::string_view source, std::string_view count, std::string_view reason) {
  return std::string(source) + ": the protected details of " + std::string(count) +
         " server(s) could not be unprotected and are kept as stored: " + std::string(reason);
}
inline constexpr std::string_view kRecoveryFailedPrefix = "runtime state recovery failed: ";
inline constexpr std::string_view kRecoveredTransaction =
    "recovered previous durable runtime state from an interrupted transaction";
inline std::string leftovers_removed(std::string_view count, std::string_view folder) {
  return "removed " + std::string(count) + " unfinished write(s) from " + std::string(folder);
}
inline std::string icons_cache_not_removed(std::string_view path, std::string_view error) {
  return "failed to remove obsolete app-icons cache path=" + std::string(path) + " error=" + std::string(error);
}
inline constexpr std::string_view kIconsCacheRemoved = "removed obsolete app-icons cache";
// "{label} could not be read; automatic overwrite was blocked: {cause}"
inline std::string unreadable_blocked(std::string_view label, std::string_view cause) {
  return std::string(label) + " could not be read; automatic overwrite was blocked: " + std::string(cause);
}
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
// "{label} is invalid; automatic overwrite was blocked: {cause}"
inline std::string invalid_blocked(std::string_view label, std::string_view cause) {
  return std::string(label) + " is invalid; automatic overwrite was blocked: " + std::string(cause);
}
inline constexpr std::string_view kSettingsFileLabel = "settings file";
inline constexpr std::string_view kServerPoolLabel = "server pool";
inline constexpr std::string_view kSubscriptionMetaLabel = "subscription metadata";
inline std::string settings_normalized(std::string_view routing, std::string_view xudp) {
  return "startup settings normalized routing=" + std::string(routing) + " xudp=" + std::string(xudp);
}
inline constexpr std::string_view kMigrationNotPersistedPrefix = "settings migration could not be persisted: ";
inline std::string startup_loaded(std::string_view servers, bool subscription_url_present, std::string_view title) {
  return "startup state loaded servers=" + std::string(servers) +
         " subscription_url_present=" + (subscription_url_present ? "true" : "false") + " title='" +
         std::string(title) + "'";
}
inline constexpr std::string_view kLanSharingStoppedWeakPassword =
    "LAN sharing was switched off: its password must have at least 12 characters besides the blanks at its ends, "
    "not all the same; set such a password and switch sharing on again";
inline std::string hwid_replaced(std::string_view reason) {
  return "device.hwid is not used as the device identifier (" + std::string(reason) + "); a new identifier replaces it";
}

// log and file commands
inline constexpr std::string_view kInvalidUrl = "invalid url";
inline constexpr std::string_view kUnsupportedUrlScheme = "unsupported url scheme";

// support bundle and report
inline constexpr std::string_view kSupportBundleTitle = "TOVRA SUPPORT BUNDLE (REDACTED)";
inline constexpr std::string_view kSupportReportDefaultMessage = "Tovra Desktop support report";
inline constexpr std::string_view kSupportNeedsSubscription = "Сначала добавьте подписку провайдера";
inline constexpr std::string_view kSupportSendFailedPrefix = "Не удалось отправить отчет: ";
inline constexpr std::string_view kSupportRefusedPrefix = "Отчет не отправлен: ";
// A draft the user has not seen in this form (unknown, expired, already sent).
inline constexpr std::string_view kSupportDraftUnknown =
    "Отчет не отправлен: он устарел или уже отправлен; подготовьте его заново";

}  // namespace tovra::shell::msg
