// The command table: each interface command's name, where it runs, and the
// binding that reads its arguments (in the order the command lists them),
// calls its body and turns the value into the reply's JSON.

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/json/value.h"
#include "desktop/log/app_log.h"
#include "desktop/runtime/config_check.h"
#include "desktop/runtime/connect_flow.h"
#include "desktop/runtime/probes/connection_checks.h"
#include "desktop/runtime/probes/ping_commands.h"
#include "desktop/runtime/upkeep.h"
#include "desktop/shell/app_scan.h"
#include "desktop/shell/backup.h"
#include "desktop/shell/diagnostics.h"
#include "desktop/shell/dispatcher.h"
#include "desktop/shell/launch_at_login.h"
#include "desktop/shell/log_commands.h"
#include "desktop/shell/messages.h"
#include "desktop/shell/support_report.h"
#include "desktop/state/store/connection_history.h"
#include "desktop/state/store/routing_profiles.h"
#include "desktop/state/store/settings_commands.h"
#include "desktop/state/store/snapshot.h"
#include "desktop/subscriptions/add_link.h"
#include "desktop/subscriptions/due_refresh.h"
#include "desktop/subscriptions/logo_fetch.h"
#include "desktop/subscriptions/provider_background_fetch.h"
#include "desktop/subscriptions/provider_recommendations.h"
#include "desktop/subscriptions/subscription_commands.h"

namespace tovra::shell {
namespace {

// Binds the interface's named commands to the state, subscription, runtime and shell code that
// carries them out. A request's arguments come in through CommandArgs, and an argument that cannot
// be read ends the command with its error before the body runs. The body then works on the shared
// app, state and services in CommandContext, and its result becomes JSON through snapshot_reply,
// text_reply, null_reply or a writer for that one command. On success the reply text must be one
// complete JSON value, because reply_line puts it after "ok": without quoting or checking it.
CommandReply snapshot_reply(Result<state::AppSnapshot> snapshot) {
  if (!snapshot) return fail(std::move(snapshot).error());
  // The snapshot is already JSON here, so it must not go through text_reply, which would turn the
  // whole object into one quoted string.
  return state::snapshot_json(*snapshot);
}

// For bodies whose value is plain text, such as a file path. An error passes through unquoted,
// since reply_line does the quoting for errors itself.
CommandReply text_reply(Result<std::string> text) {
  if (!text) return fail(std::move(text).error());
  std::string out;
  // Quotes and escapes the text: C:\logs becomes "C:\\logs" with its quotes. Unescaped, a quote or
  // a line break in the text would break the reply line.
  json::write_string(out, *text);
  return out;
}

// For commands that only succeed or fail, so the interface gets no new snapshot in the reply.
CommandReply null_reply(const Status& status) {
  if (!status) return fail(status.error());
  // The four letters are the JSON value: a request with id 7 is answered {"id":7,"ok":null}. An
  // empty string would leave nothing after "ok": and make the line invalid.
  return std::string("null");
}

// PageEventSink::saw_request knows this command by its name and drops the base for updates when it
// sees it. Renaming the table row therefore means changing kWholeSnapshotCommand as well, or a
// page that asks afresh could go on getting updates to a list it does not hold.
CommandReply get_snapshot_command(CommandContext& c, const CommandArgs&) {
  const state::AppSnapshot snapshot = state::build_snapshot(c.app, c.state);
  std::string reply = state::snapshot_json(snapshot);
  // exchange sets the flag and returns its old value in one step, so of two calls arriving
  // together only one sees false and logs. A separate read and write could let both through.
  if (!c.state.first_snapshot_served.exchange(true)) {
    log::append_app_log(c.state.paths.logs_dir, msg::first_snapshot_served(snapshot.servers.size()));
  }
  return reply;
}

// With settingsVersion, `settings` holds only the keys the user changed
// since the snapshot of that version; without it, the whole record.
CommandReply save_settings_command(CommandContext& c, const CommandArgs& args) {
  // Read before the settings, because its presence decides how they are read. Only presence
  // counts: version 0 still takes the edits path.
  TOVRA_ASSIGN(const std::optional<std::uint64_t> version, args.optional_count("settingsVersion"));
  if (version) {
    // Read as a set of edits and not as a record, since keys the user left alone are absent. For
    // example, version 12 with one changed key passes on just that key, together with the 12 it
    // was based on.
    TOVRA_ASSIGN(json::Value changed, args.settings_edits("settings"));
    return snapshot_reply(state::save_settings(c.app, c.state, state::SettingsEdits{*version, std::move(changed)}));
  }
  // Without a version the argument must be a full record. The type passed on, TovraSettings or
  // SettingsEdits, picks the save_settings overload.
  TOVRA_ASSIGN(state::TovraSettings settings, args.settings("settings"));
  return snapshot_reply(state::save_settings(c.app, c.state, std::move(settings)));
}

CommandReply select_server_command(CommandContext& c, const CommandArgs& args) {
  TOVRA_ASSIGN(const std::string server_id, args.text("serverId"));
  return snapshot_reply(state::select_server(c.app, c.state, server_id));
}

CommandReply export_backup_command(CommandContext& c, const CommandArgs&) {
  return text_reply(export_backup(c.app, c.state));
}

// The reply is null on success, so a caller learns that the change was accepted but not the
// resulting state.
CommandReply set_launch_at_login_command(CommandContext& c, const CommandArgs& args) {
  TOVRA_ASSIGN(const bool enabled, args.boolean("enabled"));
  return null_reply(set_launch_at_login(c.app, c.state, enabled));
}

CommandReply export_diagnostics_command(CommandContext& c, const CommandArgs&) {
  return text_reply(export_diagnostics(c.app, c.state));
}

// A missing or damaged history reads as an empty one.
CommandReply get_connection_history_command(CommandContext& c, const CommandArgs&) {
  const auto entries = state::load_connection_history(c.state.paths.history_file);
  // A failed load is replaced by an empty list and its error is dropped, so the interface cannot
  // tell an unreadable history from one with no entries.
  return state::connection_history_json(entries.value_or(std::vector<state::ConnectionHistoryEntry>{}));
}

CommandReply clear_connection_history_command(CommandContext& c, const CommandArgs&) {
  return null_reply(state::clear_connection_history(c.state));
}

CommandReply export_routing_profile_command(CommandContext& c, const CommandArgs&) {
  return text_reply(state::export_routing_profile(c.state));
}

CommandReply import_routing_profile_from_json_command(CommandContext& c, const CommandArgs& args) {
  TOVRA_ASSIGN(const std::string text, args.text("text"));
  return snapshot_reply(state::import_routing_profile_from_json(c.app, c.state, text));
}

// The document travels as a JSON string, not as a nested object, so it is decoded twice: once with
// the request, and again when its own text is read as a backup. The caller must send the file's
// content as text.
CommandReply restore_backup_from_json_command(CommandContext& c, const CommandArgs& args) {
  TOVRA_ASSIGN(const std::string text, args.text("text"));
  return snapshot_reply(restore_backup_from_json(c.app, c.state, text));
}

CommandReply apply_routing_preset_command(CommandContext& c, const CommandArgs& args) {
  TOVRA_ASSIGN(const std::string preset, args.text("preset"));
  return snapshot_reply(state::apply_routing_preset(c.app, c.state, preset));
}

// Network access goes through the download service from the context, so the binding itself opens
// no connection.
CommandReply fetch_subscription_command(CommandContext& c, const CommandArgs& args) {
  TOVRA_ASSIGN(const std::string url, args.text("url"));
  return snapshot_reply(subscriptions::fetch_subscription(c.app, c.state, url, c.services.download));
}

CommandReply refresh_subscription_now_command(CommandContext& c, const CommandArgs&) {
  return snapshot_reply(subscriptions::refresh_subscription_now(c.app, c.state, c.services.download));
}

CommandReply clear_subscription_command(CommandContext& c, const CommandArgs&) {
  return snapshot_reply(subscriptions::clear_subscription(c.app, c.state));
}

CommandReply add_link_command(CommandContext& c, const CommandArgs& args) {
  TOVRA_ASSIGN(const std::string link, args.text("link"));
  return snapshot_reply(subscriptions::add_link(c.app, c.state, link));
}

// The cached image's path, or null: a failure never reaches the interface.
CommandReply resolve_provider_background_command(CommandContext& c, const CommandArgs& args) {
  // A malformed argument still gets an "err" reply. Only a failure to resolve the image, below, is
  // turned into null.
  TOVRA_ASSIGN(const servers::ProviderBackgroundSpec spec, args.background("background"));
  const auto path = subscriptions::resolve_provider_background(c.state.paths, spec, c.services.download);
  // This is a successful reply holding null, so the interface must accept either a string or null
  // under "ok".
  if (!path) return std::string("null");
  return text_reply(*path);
}

// The cached logo's path, or null, as for the background.
CommandReply resolve_logo_image_command(CommandContext& c, const CommandArgs& args) {
  TOVRA_ASSIGN(const std::string url, args.text("url"));
  const auto path = subscriptions::resolve_logo_image(c.state.paths, url, c.services.download);
  if (!path) return std::string("null");
  return text_reply(*path);
}

CommandReply connect_command(CommandContext& c, const CommandArgs& args) {
  // A missing serverId is not an error here: the empty optional is passed on, and connect_guarded
  // decides what to connect to.
  TOVRA_ASSIGN(const std::optional<std::string> server_id, args.optional_text("serverId"));
  return snapshot_reply(runtime::connect_guarded(c.app, c.state, server_id));
}

CommandReply disconnect_command(CommandContext& c, const CommandArgs&) {
  return snapshot_reply(runtime::disconnect_command(c.app, c.state));
}

CommandReply ping_server_command(CommandContext& c, const CommandArgs& args) {
  TOVRA_ASSIGN(const std::string server_id, args.text("serverId"));
  return snapshot_reply(runtime::ping_server(c.app, c.state, server_id));
}

CommandReply ping_all_servers_command(CommandContext& c, const CommandArgs& args) {
  TOVRA_ASSIGN(const std::optional<bool> reuse, args.optional_boolean("reuseCachedGet"));
  // Leaving the key out means the same as sending false, so cached results are reused only when
  // the caller asks for it.
  return snapshot_reply(runtime::ping_all_servers(c.app, c.state, reuse.value_or(false)));
}

// Replies only when this process keeps running: a started copy ends it.
CommandReply relaunch_admin_command(CommandContext& c, const CommandArgs&) {
  // The relaunch service may be absent, so the pointer is tested before use and the caller gets an
  // error message in place of a relaunch.
  if (c.services.relaunch == nullptr) return fail(std::string(msg::kRelaunchUnavailable));
  return null_reply(c.services.relaunch->relaunch_admin());
}

// The panel's catalogue as it came.
CommandReply fetch_recommendations_command(CommandContext& c, const CommandArgs&) {
  TOVRA_ASSIGN(const json::Value catalogue, subscriptions::fetch_recommendations(c.services.download));
  // Written out again from the parsed value, in compact form, because a reply has to fit on one
  // line. Text copied straight from the server could contain line breaks.
  return json::to_compact(catalogue);
}

CommandReply track_recommendation_event_command(CommandContext& c, const CommandArgs& args) {
  // All four texts are read before anything is sent, so an incomplete event never goes out. The
  // first one that fails is the one reported: with target and placement both missing, the error is
  // the one for target.
  TOVRA_ASSIGN(const std::string id, args.text("recommendationId"));
  TOVRA_ASSIGN(const std::string event_type, args.text("eventType"));
  TOVRA_ASSIGN(const std::string target, args.text("target"));
  TOVRA_ASSIGN(const std::string placement, args.text("placement"));
  return null_reply(subscriptions::track_recommendation_event(id, event_type, target, placement, c.services.download));
}

CommandReply read_logs_command(CommandContext& c, const CommandArgs&) { return text_reply(read_logs(c.state)); }

CommandReply clear_logs_command(CommandContext& c, const CommandArgs&) {
  // The reply does not depend on how the clearing went: the interface gets null either way.
  clear_logs(c.state);
  return std::string("null");
}

CommandReply open_logs_command(CommandContext& c, const CommandArgs&) { return null_reply(open_logs(c.state, *c.services.opener)); }

CommandReply open_config_command(CommandContext& c, const CommandArgs&) {
  return null_reply(open_config(c.state, *c.services.opener));
}

CommandReply open_project_channel_command(CommandContext& c, const CommandArgs&) {
  return null_reply(open_project_channel(*c.services.opener));
}

CommandReply open_external_url_command(CommandContext& c, const CommandArgs& args) {
  TOVRA_ASSIGN(const std::string url, args.text("url"));
  return null_reply(open_external_url(url, *c.services.opener));
}

CommandReply export_support_bundle_command(CommandContext& c, const CommandArgs&) {
  return text_reply(export_support_bundle(c.app, c.state));
}

// {"draftId", "address", "body"}: the exact text that would go out, for the
// user to see before agreeing.
CommandReply prepare_support_report_command(CommandContext& c, const CommandArgs& args) {
  TOVRA_ASSIGN(const std::string message, args.text("message"));
  // The draft store is handed in so that send_support_report_command can find this draft later by
  // its id. The draft is not const, because its strings are moved into the reply.
  TOVRA_ASSIGN(SupportReportDraft draft, prepare_support_report(c.app, c.state, message, *c.services.report_drafts, c.services.download));
  return json::to_compact(json::Value(json::Object{{"address", json::Value(std::move(draft.address))},
                                                   {"body", json::Value(std::move(draft.body))},
                                                   {"draftId", json::Value(std::move(draft.id))}}));
}

CommandReply send_support_report_command(CommandContext& c, const CommandArgs& args) {
  // Takes only the id, not the text, so the page cannot pass a changed body here. A draft has to
  // be prepared first to have an id to send.
  TOVRA_ASSIGN(const std::string draft_id, args.text("draftId"));
  return text_reply(send_support_report(draft_id, *c.services.report_drafts, c.services.download));
}

CommandReply scan_apps_command(CommandContext& c, const CommandArgs&) {
  return scanned_apps_json(scan_apps(c.state, *c.services.app_sources));
}

CommandReply ensure_connection_command(CommandContext& c, const CommandArgs&) {
  // Lets the runtime refresh the subscription during the check without knowing about downloads
  // itself. The object lives only until this binding returns.
  subscriptions::DueRefresh refresh(c.app, c.state, c.services.download);
  return snapshot_reply(runtime::ensure_connection(c.app, c.state, refresh));
}

CommandReply refresh_runtime_stats_command(CommandContext& c, const CommandArgs&) {
  // This body hands back a snapshot directly and has no error to pass on, so snapshot_reply is not
  // needed.
  return state::snapshot_json(runtime::refresh_runtime_stats(c.app, c.state));
}

// The configuration check runs the runtime's own cores.
Result<runtime::ConfigCheckContext> config_check_context(CommandContext& c) {
  // Both services are needed: the locators are dereferenced and the roots function is called just
  // below. If either is missing, the caller gets the same message.
  if (c.services.core_locators == nullptr || !c.services.core_roots) return fail(std::string(msg::kNoCoreRuntime));
  // The core roots are worked out from the current state on every call, not kept from an earlier
  // one.
  return runtime::ConfigCheckContext{c.state.paths.config_dir, c.state.paths.logs_dir, *c.services.core_locators,
                                     c.services.core_roots(c.state), c.services.clash_api_secret,
                                     c.services.core_assets, c.services.interfaces};
}

CommandReply validate_selected_config_command(CommandContext& c, const CommandArgs&) {
  // Comes first, so without a core runtime the command ends before the selected configuration is
  // looked at.
  TOVRA_ASSIGN(const runtime::ConfigCheckContext context, config_check_context(c));
  TOVRA_ASSIGN(const runtime::ConfigCheckReport report, runtime::check_selected_config(c.state, context));
  // What the check found is in the report, under "ok". An "err" reply means that no report could
  // be made.
  return json::to_compact(runtime::to_json(report));
}

CommandReply connection_health_command(CommandContext& c, const CommandArgs&) {
  // Not const, unlike in validate_selected_config_command, because the context is moved into the
  // health check's input together with the targets.
  TOVRA_ASSIGN(runtime::ConfigCheckContext context, config_check_context(c));
  TOVRA_ASSIGN(const runtime::ConnectionHealthReport report,
               runtime::connection_health(c.app, c.state, {std::move(context), c.services.health_targets}));
  return json::to_compact(runtime::to_json(report));
}

CommandReply check_ip_command(CommandContext& c, const CommandArgs&) {
  return text_reply(runtime::check_ip(c.state, c.services.ip_echo));
}

// Only commands whose bodies exist are listed; any other name is answered
// as not found, never by a placeholder. The last member lists the argument
// keys the body reads (a body reading any other is refused); the
// interface's command module is checked against this table.
constexpr std::array kTable{
    CommandEntry{"get_snapshot", Runs::Sync, get_snapshot_command},
    CommandEntry{"connect", Runs::Async, connect_command, {"serverId"}},
    CommandEntry{"disconnect", Runs::Async, disconnect_command},
    CommandEntry{"ping_server", Runs::Async, ping_server_command, {"serverId"}},
    CommandEntry{"ping_all_servers", Runs::Async, ping_all_servers_command, {"reuseCachedGet"}},
    CommandEntry{"save_settings", Runs::Async, save_settings_command, {"settings", "settingsVersion"}},
    CommandEntry{"select_server", Runs::Async, select_server_command, {"serverId"}},
    CommandEntry{"export_backup", Runs::Async, export_backup_command},
    CommandEntry{"set_launch_at_login", Runs::Async, set_launch_at_login_command, {"enabled"}},
    CommandEntry{"export_diagnostics", Runs::Async, export_diagnostics_command},
    CommandEntry{"get_connection_history", Runs::Async, get_connection_history_command},
    CommandEntry{"clear_connection_history", Runs::Async, clear_connection_history_command},
    CommandEntry{"export_routing_profile", Runs::Async, export_routing_profile_command},
    CommandEntry{"import_routing_profile_from_json", Runs::Async, import_routing_profile_from_json_command, {"text"}},
    CommandEntry{"restore_backup_from_json", Runs::Async, restore_backup_from_json_command, {"text"}},
    CommandEntry{"apply_routing_preset", Runs::Async, apply_routing_preset_command, {"preset"}},
    CommandEntry{"fetch_subscription", Runs::Async, fetch_subscription_command, {"url"}},
    CommandEntry{"refresh_subscription_now", Runs::Async, refresh_subscription_now_command},
    CommandEntry{"clear_subscription", Runs::Async, clear_subscription_command},
    CommandEntry{"add_link", Runs::Async, add_link_command, {"link"}},
    CommandEntry{"resolve_provider_background", Runs::Async, resolve_provider_background_command, {"background"}},
    CommandEntry{"resolve_logo_image", Runs::Async, resolve_logo_image_command, {"url"}},
    CommandEntry{"relaunch_admin", Runs::Async, relaunch_admin_command},
    CommandEntry{"fetch_recommendations", Runs::Async, fetch_recommendations_command},
    CommandEntry{"track_recommendation_event", Runs::Async, track_recommendation_event_command, {"recommendationId", "eventType", "target", "placement"}},
    // These read files, start other programs or send, so none of them holds
    // up the window: they all run on the pool.
    CommandEntry{"read_logs", Runs::Async, read_logs_command},
    CommandEntry{"clear_logs", Runs::Async, clear_logs_command},
    CommandEntry{"open_logs", Runs::Async, open_logs_command},
    CommandEntry{"open_config", Runs::Async, open_config_command},
    CommandEntry{"open_project_channel", Runs::Async, open_project_channel_command},
    CommandEntry{"open_external_url", Runs::Async, open_external_url_command, {"url"}},
    CommandEntry{"export_support_bundle", Runs::Async, export_support_bundle_command},
    CommandEntry{"prepare_support_report", Runs::Async, prepare_support_report_command, {"message"}},
    CommandEntry{"send_support_report", Runs::Async, send_support_report_command, {"draftId"}},
    CommandEntry{"scan_apps", Runs::Async, scan_apps_command},
    CommandEntry{"ensure_connection", Runs::Async, ensure_connection_command},
    CommandEntry{"refresh_runtime_stats", Runs::Async, refresh_runtime_stats_command},
    // The cores' checks take up to seconds each: a worker's, after the
    // start-up work, never the window's thread.
    CommandEntry{"validate_selected_config", Runs::Async, validate_selected_config_command},
    CommandEntry{"connection_health", Runs::Async, connection_health_command},
    CommandEntry{"check_ip", Runs::Async, check_ip_command},
};

}  // namespace

// The table has static storage, so the span stays valid for the life of the program. Its size
// follows from the rows, so adding a command needs no count changed. Row order is also the order
// in which tovra-command-list writes the commands, and a row without argument keys appears there
// with "args":[].
std::span<const CommandEntry> command_table() { return kTable; }

}  // namespace tovra::shell
