/*
 * Turns a server and its settings into a verdict from the program that would run them. The
 * selected-server entry copies its input out of the shared state and hands it to the per-server
 * check, which parses, pins and checks the server, then builds a run plan. Engines with a tunnel
 * helper branch off to a single written copy and one helper run; the others go through verified
 * cores, fetched assets and staged files. Failures on the way return as errors, while a refusal by
 * the judging program comes back as a report with ok false.
 */
#include "desktop/runtime/config_check.h"

#include <utility>
#include <vector>

#include "common/text/path_text.h"
#include "common/text/text.h"
#include "desktop/coreconfig/engine_table.h"
#include "desktop/log/app_log.h"
#include "desktop/log/redaction.h"
#include "desktop/runtime/cores/awg_helper_runs.h"
#include "desktop/runtime/cores/core_failure.h"
#include "desktop/runtime/cores/core_files_folder.h"
#include "desktop/runtime/cores/core_run_plan.h"
#include "desktop/runtime/messages.h"
#include "desktop/runtime/wireguard_endpoints.h"
#include "desktop/state/records/engine_choice.h"
#include "desktop/state/store/connection_settings.h"

namespace tovra::runtime {


// The "config_path" key is set even when no file was recorded; it then holds a default
// json::Value.
json::Value to_json(const ConfigCheckReport& report) {
  json::Object o;
  o.set("ok", json::Value(report.ok));
  o.set("message", json::Value(report.message));
  o.set("config_path", report.config_path ? json::Value(*report.config_path) : json::Value());
  return json::Value(std::move(o));
}

namespace {

// The tunnel helper's own check of the configuration. The copy holds the
// private key: it is removed right after the check.
Result<ConfigCheckReport> check_awg_config(const state::TovraServer& server, state::CheckedServer checked,
                                           const state::TovraSettings& settings, const ConfigCheckContext& context) {
  CoreLocator& locator = context.cores.awg_service();
  const AwgHelper helper{locator.program(), locator.locate(context.roots), &locator.verified()};
  // Held for the run, which checks the file again and finds this copy.
  TOVRA_ASSIGN(const VerifiedProgram verified, locator.verify(helper.path));
  TOVRA_ASSIGN(const CoreRunPlan plan,
               plan_core_run(server, std::move(checked), settings, context.config_dir, context.roots, context.clash_api_secret, {}));
  // A reference into the plan, which has to stay alive until the copy is written; front() also
  // needs the plan to hold at least one file.
  const std::string& text = plan.files.files.front().content;
  // Both this and the text check come before the write, so a text that is refused here never
  // reaches the disk.
  if (context.interfaces == nullptr) return fail(std::string(msg::kAwgTextUncheckable));
  TOVRA_TRY(check_awg_text(text, *context.interfaces));
  const std::filesystem::path copy = context.config_dir / coreconfig::kAwgHelper.validation_file;
  TOVRA_TRY(write_awg_config_file(copy, text));
  const Result<platform::ExitStatus> validated =
      run_awg_service_command(helper, awg::HelperVerb::validate, copy, kAwgValidateLimit);
  // Removal comes before the result is examined, so it also happens when the helper could not run.
  // With the error_code overload, a failed removal does not replace the verdict.
  std::error_code ec;
  std::filesystem::remove(copy, ec);
  // A run that could not happen is an error; the helper's refusal is the report's.
  if (!validated) return fail(validated.error());
  ConfigCheckReport report;
  report.ok = awg_helper_succeeded(awg::HelperVerb::validate, validated).has_value();
  report.message = std::string(report.ok ? msg::kAwgCheckOk : msg::kAwgConfigInvalid);
  TOVRA_ASSIGN(report.config_path, text::path_text(copy));
  return report;
}

}  // namespace

Result<ConfigCheckReport> check_server_config(const state::TovraServer& server, const state::TovraSettings& settings,
                                              const ConfigCheckContext& context) {
  // The server's probe flags and the engine's refusals, once: the plan's
  // builders take them as given.
  state::ParsedServer parsed = state::parse_server(server);
  // Pinning changes parsed.raw, so it has to precede the move of parsed into check_server_for_run.
  // Without interfaces only type "wireguard" stops here; other types carry on unpinned.
  if (context.interfaces != nullptr) {
    TOVRA_TRY(pin_wireguard_endpoints(parsed.raw, *context.interfaces));
  } else if (const std::string* type = parsed.raw.get_string("type"); type != nullptr && *type == "wireguard") {
    return fail(std::string(msg::kWireGuardEndpointUncheckable));
  }
  TOVRA_ASSIGN(state::CheckedServer checked, state::check_server_for_run(server, std::move(parsed), settings));
  // Before the cores: a folder another user could change would make those
  // in it untrusted too, and this says why.
  TOVRA_TRY(check_core_files_folder(context.config_dir));
  const coreconfig::EngineFacts& engine = coreconfig::engine_facts(checked.engine());
  if (engine.helper != nullptr) return check_awg_config(server, std::move(checked), settings, context);

  TOVRA_ASSIGN(const VerifiedCores cores, verify_cores(engine, context.cores, context.roots, false));
  TOVRA_ASSIGN(const CoreRunPlan plan,
               plan_core_run(server, std::move(checked), settings, context.config_dir, context.roots, context.clash_api_secret, {}));
  // The deadline is counted from this call, on the steady clock, so a change of the system time
  // does not move it.
  TOVRA_TRY(ensure_core_assets(plan, context.assets,
                               AssetFetchBounds{std::chrono::steady_clock::now() + kAssetFetchLimit, nullptr}));
  TOVRA_ASSIGN(const StagedRun staged, stage_files(plan, context.config_dir, Staging::CheckCopies));
  TOVRA_ASSIGN(const std::vector<CoreVerdict> verdicts, check_staged(engine.report_checks, staged, cores, plan));
  // With several verdicts the last one alone supplies ok, the path and the message; back() needs
  // at least one.
  const CoreVerdict& last = verdicts.back();

  ConfigCheckReport report;
  report.ok = last.accepted;
  report.config_path = last.checked_file;
  // Only a sing-box verdict gets past this switch; the other two cores return from inside it.
  switch (last.core) {
    case coreconfig::Core::Xray: {
      // Xray writes its verdict to standard output; only its first error
      // line is kept, since the rest may quote the configuration.
      const std::string line =
          log::redact_log_text(first_error_line(last.output.stdout_bytes + "\n" + last.output.stderr_bytes));
      log::append_app_log(context.logs_dir, msg::xray_validation_failed(line));
      report.message = xray_refusal_message(line);
      return report;
    }
    case coreconfig::Core::Hysteria:
      report.message = std::string(msg::kHysteriaConfigInvalid);
      return report;
    case coreconfig::Core::SingBox:
      break;
  }
  // Acceptance is worded from standard output and refusal from standard error. Either one falls
  // back to a fixed text when nothing but blanks is left.
  if (report.ok) {
    report.message = std::string(text::trim(lossy_utf8(last.output.stdout_bytes)));
    if (report.message.empty()) {
      const std::string_view sidecar = coreconfig::sidecar_display_name(engine.engine);
      report.message = sidecar.empty() ? std::string(msg::kSingBoxCheckOk) : msg::sidecar_check_ok(sidecar);
    }
  } else {
    report.message = diagnose_core_failure(last.output.stderr_bytes);
    if (text::trim(report.message).empty()) report.message = std::string(msg::kSingBoxCheckFailed);
  }
  return report;
}

Result<ConfigCheckReport> check_selected_config(state::TovraAppState& state, const ConfigCheckContext& context) {
  struct Picked {
    std::optional<state::TovraServer> server;
    state::TovraSettings settings;
    // Tells the two errors apart: false when there was no id to look up, true when an id existed,
    // even if no server matches it.
    bool any = false;
  };
  Picked picked = state.data.with([](const state::AppStateData& data) {
    Picked p;
    p.settings = data.settings;
    std::optional<std::string> id = data.selected_server_id;
    // The first server stands in only for a missing selection, not for a stale one. With servers a
    // and b, no selection checks a, while a selected c ends in "server not found".
    if (!id && !data.servers.empty()) id = data.servers.front().id;
    p.any = id.has_value();
    // Copied because the pointer leads into the locked data; the check itself then runs after the
    // lock is released.
    if (const state::TovraServer* server = state::find_server(data.servers, id)) p.server = *server;
    return p;
  });
  if (!picked.any) return fail(std::string(msg::kServerNotSelected));
  if (!picked.server) return fail(std::string(msg::kServerNotFound));
  return check_server_config(*picked.server, picked.settings, context);
}

}  // namespace tovra::runtime
