// The start of an AmneziaWG (or plain WireGuard) server's connection, after
// the common checks of a start: no core of the program runs it; the tunnel
// helper (tovra-awg-service) validates the configuration, installs it as
// the tunnel's service and answers whether that service runs. The steps:
// the elevation and the helper's integrity (verify cores), the configuration
// built by the core-run plan and judged by the helper (stage and check; the
// running connection is still untouched), the old runtime down and the
// service installed (replace the runtime), the tunnel's health or readiness
// (prove), and the commit. A failed install or check leaves no service.
//
// Also here: what the runtime does with a committed tunnel afterwards, its
// status asked by the stopped-core check, its teardown, and a tunnel
// service that an earlier run of the program left behind.

#include <system_error>
#include <utility>

#include "common/text/path_text.h"
#include "desktop/log/app_log.h"
#include "desktop/runtime/cores/awg_helper_runs.h"
#include "desktop/runtime/messages.h"
#include "desktop/runtime/probes/awg_readiness.h"
#include "desktop/runtime/proxy/proxy_lease.h"
#include "desktop/runtime/start_run.h"
#include "desktop/state/connection_history.h"
#include "desktop/state/connection_settings.h"
#include "desktop/state/durable.h"
#include "desktop/state/runtime_records.h"
#include "desktop/state/setting_choices.h"
#include "platform/platform.h"

namespace tovra::runtime {

namespace {

namespace fs = std::filesystem;
using coreconfig::kAwgHelper;

// How often a committed tunnel's service is asked whether it runs, and how
// many failed answers in a row end it.
constexpr std::uint64_t kStatusIntervalMs = 2000;
constexpr std::uint8_t kStatusFailuresToStop = 2;
// A tunnel that ends this soon after its start ends the wish to stay
// connected, as a core's does.
constexpr std::uint64_t kEarlyStopMs = 10'000;

// The server's "awg_generation" (a whole number of the stored data), 2
// without one. Only logged.
std::uint64_t awg_generation(const state::TovraServer& server) {
  const std::optional<json::Value> value = server.raw.member("awg_generation");
  if (!value || value->kind() != json::Kind::Unsigned) return 2;
  return value->as_unsigned();
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

state::StartFailure candidate_failure(std::string text) {
  return state::StartFailure(Error{std::move(text)}, state::StartFailureKind::Candidate);
}

}  // namespace

std::span<const CoreConnectionRuntime::NamedStep> CoreConnectionRuntime::awg_steps() {
  static constexpr NamedStep kSteps[] = {
      {state::StartStep::VerifyCores, &CoreConnectionRuntime::awg_verify_helper},
      {state::StartStep::StageAndCheck, &CoreConnectionRuntime::awg_validate},
      {state::StartStep::ReplaceRuntime, &CoreConnectionRuntime::awg_install},
      {state::StartStep::ProveAndLease, &CoreConnectionRuntime::awg_prove},
      {state::StartStep::Commit, &CoreConnectionRuntime::awg_commit},
  };
  return kSteps;
}

state::StartResult CoreConnectionRuntime::awg_verify_helper(state::TovraAppState& state, StartRun& run) {
  // Before anything is written.
  if (!probes_->elevated() || !platform::may_install_system_services()) {
    return fail(std::string(msg::kAwgNeedsElevation));
  }
  CoreLocator& locator = locators_.awg_service();
  const fs::path located = locator.locate(roots(state));
  TOVRA_TRY(verify_core_release(locator.program(), located));
  run.helper = located;
  run.awg_config = state.paths.config_dir / kAwgHelper.config_file;
  return {};
}

state::StartResult CoreConnectionRuntime::awg_validate(state::TovraAppState& state, StartRun& run) {
  TOVRA_ASSIGN(const CoreRunPlan plan,
               plan_core_run(run.server, run.parsed, run.settings, state.paths.config_dir, roots(state), clash_api_secret_));
  for (const coreconfig::ConnectionFile& file : plan.files.files) {
    if (file.name == kAwgHelper.config_file) run.awg_text = file.content;
  }
  if (run.awg_text.empty()) return fail(std::string(msg::kFilesDoNotMatchEngine));
  TOVRA_ASSIGN(run.awg_routes, coreconfig::parse_wireguard_routes(run.awg_text));
  run.health_check = run.settings.health_check_enabled;
  if (run.health_check && coreconfig::is_full_tunnel(run.awg_routes) && !probes_->has_health_check()) {
    return fail(std::string(msg::kHealthCheckUnavailable));
  }
  // The helper judges a copy; the running connection is still untouched,
  // and the copy (it holds the private key) goes right after the check.
  const fs::path check = state.paths.config_dir / kAwgHelper.check_file;
  TOVRA_TRY(write_awg_config_file(check, run.awg_text));
  const Status validated = run_awg_service_command(run.helper, "validate", check, kAwgValidateLimit);
  remove_quietly(check);
  TOVRA_TRY(validated);
  return {};
}

state::StartResult CoreConnectionRuntime::awg_install(state::TovraAppState& state, StartRun& run) {
  const state::AppPaths& paths = state.paths;
  // From here on the old connection is gone, whatever happens next.
  state::RuntimeParts old = state.data.with([](state::AppStateData& d) { return state::take_runtime_parts(d); });
  old.cleanup_stale_cores = true;
  teardown_keeping(state, std::move(old), {});
  settle_handed_off(state);
  TOVRA_TRY(ensure_proxy_lease_cleared(state));
  TOVRA_TRY(write_awg_config_file(run.awg_config, run.awg_text));
  log::append_app_log(paths.logs_dir, msg::awg_connect_preflight(run.server.name, awg_generation(run.server)));
  const Status installed = run_awg_service_command(run.helper, "install", run.awg_config, kAwgInstallLimit);
  // The service runs from the helper's own copy: the program's copy of the
  // private key goes once the service runs, or once the install failed. The
  // helper's later runs go by the file's name alone.
  remove_quietly(run.awg_config);
  if (!installed) {
    (void)stop_awg_service(run.helper, run.awg_config);
    return fail(installed.error());
  }
  return {};
}

state::StartResult CoreConnectionRuntime::awg_prove(state::TovraAppState& state, StartRun& run) {
  if (!run.health_check) return {};
  state::TovraSettings health = run.settings;
  health.connection_mode = std::string(state::text_of(state::ConnectionMode::tun));
  const auto stop_and_fail = [&](state::StartFailure failure) -> state::StartResult {
    if (Status stopped = stop_awg_service(run.helper, run.awg_config); !stopped) {
      log::append_app_log(state.paths.logs_dir, stopped.error().message);
    }
    return std::unexpected(std::move(failure));
  };
  if (coreconfig::is_full_tunnel(run.awg_routes)) {
    const Status healthy = probes_->tunnel_health(kAwgHelper.interface_alias, health,
                                                  coreconfig::full_tunnel_interface_address(run.awg_routes));
    if (!healthy) {
      log::append_app_log(state.paths.logs_dir, msg::health_check_failed(healthy.error().message));
      return stop_and_fail(candidate_failure(std::string(msg::kAwgTunnelUnreachable) + " " + healthy.error().message));
    }
    log::append_app_log(state.paths.logs_dir, std::string(msg::kHealthCheckOk));
    return {};
  }
  const Result<std::string> ready = wait_awg_ready(run.awg_routes, run.helper, run.awg_config, interfaces_);
  if (!ready) return stop_and_fail(state::StartFailure(ready.error()));
  log::append_app_log(state.paths.logs_dir, "AmneziaWG readiness check ok: " + *ready);
  return {};
}

state::StartResult CoreConnectionRuntime::awg_commit(state::TovraAppState& state, StartRun& run) {
  const std::uint64_t now = state.now_ms();
  state::StartedRuntime started;
  started.server_id = run.server.id;
  started.awg_runtime = state::AwgRuntimeRecord{run.helper, run.awg_config, now, now, 0};
  started.running_connection_settings = state::connection_settings_json(run.settings);
  started.started_at_ms = now;
  state::ConnectionHistoryEntry entry = commit_started(state, std::move(started));
  {
    // No core holds a local port now.
    std::lock_guard lk(port_m_);
    committed_port_.reset();
    committed_core_.reset();
  }
  // The tunnel is always one, whatever the settings say.
  append_connected(state, std::move(entry), run.server, std::string(state::text_of(state::ConnectionMode::tun)),
                   std::string(msg::kAwgServiceStarted));
  return {};
}

void CoreConnectionRuntime::awg_status(state::TovraAppState& state, state::RuntimeParts& parts) {
  const std::uint64_t now = state.now_ms();
  std::optional<state::AwgRuntimeRecord> asked;
  state.data.with([&](state::AppStateData& d) {
    if (!d.awg_runtime) return;
    state::AwgRuntimeRecord& record = *d.awg_runtime;
    const std::uint64_t since = now > record.status_checked_ms ? now - record.status_checked_ms : 0;
    if (since < kStatusIntervalMs) return;
    record.status_checked_ms = now;
    asked = record;
  });
  if (!asked) return;
  // Without the lock: the run takes up to 1.5 s.
  const bool running = awg_service_status(asked->helper_path, asked->config_path);
  state.data.with([&](state::AppStateData& d) {
    // A teardown or a new start meanwhile wins.
    if (!d.awg_runtime || d.awg_runtime->helper_path != asked->helper_path ||
        d.awg_runtime->config_path != asked->config_path || d.awg_runtime->status_checked_ms != now) {
      return;
    }
    state::AwgRuntimeRecord& record = *d.awg_runtime;
    if (running) {
      record.failed_status_checks = 0;
      return;
    }
    if (record.failed_status_checks < 255) ++record.failed_status_checks;
    if (record.failed_status_checks < kStatusFailuresToStop) return;
    // The teardown stops and deletes the service: a tunnel that answers no
    // status may still carry traffic, so it is not merely forgotten.
    parts.awg_runtime = std::exchange(d.awg_runtime, std::nullopt);
    if (!d.connected_at_ms || now < *d.connected_at_ms || now - *d.connected_at_ms < kEarlyStopMs) {
      d.wants_connection = false;
    }
    d.active_server_id.reset();
    d.running_connection_settings.reset();
    d.sidecar_name.reset();
    d.connected_at_ms.reset();
    d.connecting = false;
    d.core_stopped_at_ms = now;
    d.last_error = std::string(msg::kAwgServiceStopped);
  });
}

void CoreConnectionRuntime::stop_awg_runtime(state::TovraAppState& state, const state::AwgRuntimeRecord& record) {
  const Status stopped = stop_awg_service(record.helper_path, record.config_path);
  if (stopped) return;
  log::append_app_log(state.paths.logs_dir, stopped.error().message);
  // An interface that is still there may still carry the user's traffic:
  // the record goes back, so the state shows the tunnel and a later
  // teardown tries again.
  const Result<std::vector<net::IpAddress>> addresses = interfaces_.interface_addresses(kAwgHelper.interface_alias);
  const bool gone = !addresses && addresses.error().message == platform::kInterfaceMissing;
  if (gone) return;
  state.data.with([&](state::AppStateData& d) {
    d.last_error = stopped.error().message;
    if (!d.awg_runtime && !d.core_process) {
      d.awg_runtime = record;
      d.awg_runtime->failed_status_checks = 0;
    }
  });
}

Status CoreConnectionRuntime::settle_leftover_awg_service(state::TovraAppState& state) {
  const fs::path helper = locators_.awg_service().locate(roots(state));
  const fs::path config = state.paths.config_dir / kAwgHelper.config_file;
  // The helper answers for its service (it needs the rights to read the
  // service manager); the interface shows a tunnel to anyone.
  const bool service_runs = awg_service_status(helper, config);
  const bool interface_up = interfaces_.interface_addresses(kAwgHelper.interface_alias).has_value();
  if (!service_runs && !interface_up) return ok();
  const std::string_view tunnel = kAwgHelper.interface_alias;
  if (!probes_->elevated() || !platform::may_install_system_services()) {
    return fail(msg::awg_leftover_kept(tunnel, msg::kAwgLeftoverNeedsElevation));
  }
  if (Status stopped = stop_awg_service(helper, config); !stopped) {
    return fail(msg::awg_leftover_kept(tunnel, stopped.error().message));
  }
  log::append_app_log(state.paths.logs_dir, msg::awg_leftover_removed(tunnel));
  return ok();
}

void settle_leftover_awg_service_at_startup(CoreConnectionRuntime& runtime, state::TovraAppState& state) {
  const Status settled = runtime.settle_leftover_awg_service(state);
  if (settled) return;
  log::append_app_log(state.paths.logs_dir, settled.error().message);
  state.data.with([&](state::AppStateData& d) { d.last_error = settled.error().message; });
}

}  // namespace tovra::runtime
