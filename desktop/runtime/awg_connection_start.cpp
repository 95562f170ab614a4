// The start of an AmneziaWG (or plain WireGuard) server's connection, after
// the common checks of a start: no core of the program runs it; the tunnel
// helper (tovra-awg-service) validates the configuration, installs it as
// the tunnel's service and answers whether that service runs. The steps:
// the elevation and the helper's integrity (verify cores), the configuration
// built by the core-run plan and judged by the helper (stage and check; the
// running connection is still untouched), the old runtime down and the
// service installed (replace the runtime), the tunnel's health or readiness
// (prove), and the commit. A failed install or check leaves no service, and
// neither does a start that fails or is ended by a quit once the service is
// installed (run_steps stops it).
//
// Also here: what the runtime does with a committed tunnel afterwards, its
// status asked by the stopped-core check, its teardown, and a tunnel
// service that an earlier run of the program left behind.

#include <system_error>
#include <utility>

#include "common/awg/helper_protocol.h"
#include "common/text/path_text.h"
#include "desktop/log/app_log.h"
#include "desktop/runtime/cores/awg_helper_runs.h"
#include "desktop/runtime/cores/core_files_folder.h"
#include "desktop/runtime/messages.h"
#include "desktop/runtime/probes/awg_readiness.h"
#include "desktop/runtime/proxy/proxy_lease.h"
#include "desktop/runtime/start_run.h"
#include "desktop/state/records/setting_choices.h"
#include "desktop/state/store/connection_history.h"
#include "desktop/state/store/connection_settings.h"
#include "desktop/state/store/durable.h"
#include "desktop/state/store/operation_guard.h"
#include "desktop/state/store/runtime_records.h"
#include "desktop/state/store/snapshot.h"
#include "common/wgconf/tunnel_config.h"
#include "platform/awg_tunnel.h"
#include "platform/file_trust.h"
#include "platform/messages.h"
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

// A full tunnel that names DNS servers runs only where the system takes
// them: else every lookup would leave beside the tunnel (the helper would
// take it down; this says why before anything is installed).
Status check_full_tunnel_dns(std::string_view text, const coreconfig::WireGuardRoutes& routes) {
  if (!coreconfig::is_full_tunnel(routes)) return ok();
  TOVRA_ASSIGN(const wgconf::TunnelConfig config, wgconf::parse_tunnel_config(text));
  if (config.interface.dns_servers.empty()) return ok();
  if (Status settable = platform::tunnel_dns_settable(); !settable) {
    return fail(msg::awg_full_tunnel_dns_unsettable(settable.error().message));
  }
  return ok();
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

Result<AwgHelper> CoreConnectionRuntime::verified_awg_helper(state::TovraAppState& state) {
  CoreLocator& locator = locators_.awg_service();
  CoreLocator::Found found = locator.find(roots(state));
  if (!found.verified) {
    Result<VerifiedProgram> checked = locator.verify(found.path);
    if (!checked) {
      // It would run with administrator rights: a helper others could swap
      // says where the program must be instead.
      std::optional<fs::path> untrusted = found.untrusted;
      if (!untrusted && fs::exists(found.path) && !platform::path_trusted(found.path)) untrusted = found.path;
      if (untrusted) return fail(msg::awg_helper_place_untrusted(text::shown_path(*untrusted)));
      return fail(std::move(checked).error());
    }
    found.verified = std::move(*checked);
  }
  {
    std::lock_guard lk(helper_m_);
    held_helper_ = found.verified;
  }
  return AwgHelper{locator.program(), found.path, &locator.verified()};
}

state::StartResult CoreConnectionRuntime::awg_verify_helper(state::TovraAppState& state, StartRun& run) {
  // Before anything is written.
  if (!probes_->elevated() || !platform::may_install_system_services()) {
    return fail(std::string(msg::kAwgNeedsElevation));
  }
  // The helper (root) reads the text by the path it is handed: the folder
  // as checked, never the given path resolved again.
  TOVRA_ASSIGN(const fs::path files_dir, check_core_files_folder(state.paths.config_dir));
  TOVRA_ASSIGN(run.helper, verified_awg_helper(state));
  run.awg_config = files_dir / kAwgHelper.config_file;
  return {};
}

state::StartResult CoreConnectionRuntime::awg_validate(state::TovraAppState& state, StartRun& run) {
  TOVRA_ASSIGN(const CoreRunPlan plan,
               plan_core_run(run.server, std::move(*run.checked), run.settings, state.paths.config_dir, roots(state), clash_api_secret_, {}));
  for (const coreconfig::ConnectionFile& file : plan.files.files) {
    if (file.name == kAwgHelper.config_file) run.awg_text = file.content;
  }
  if (run.awg_text.empty()) return fail(std::string(msg::kFilesDoNotMatchEngine));
  // Before anything is written, with the refusal's own text.
  TOVRA_TRY(check_awg_text(run.awg_text, interfaces_));
  TOVRA_ASSIGN(run.awg_routes, coreconfig::parse_wireguard_routes(run.awg_text));
  TOVRA_TRY(check_full_tunnel_dns(run.awg_text, run.awg_routes));
  run.health_check = run.settings.health_check_enabled;
  if (run.health_check && coreconfig::is_full_tunnel(run.awg_routes) && !probes_->has_health_check()) {
    return fail(std::string(msg::kHealthCheckUnavailable));
  }
  // The helper judges a copy; the running connection is still untouched,
  // and the copy (it holds the private key) goes right after the check.
  const fs::path check = run.awg_config.parent_path() / kAwgHelper.check_file;
  TOVRA_TRY(write_awg_config_file(check, run.awg_text));
  const Status validated = awg_helper_succeeded(
      awg::HelperVerb::validate, run_awg_service_command(run.helper, awg::HelperVerb::validate, check, kAwgValidateLimit));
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
  TOVRA_TRY(ensure_proxy_lease_cleared(state, proxy_));
  TOVRA_TRY(write_awg_config_file(run.awg_config, run.awg_text));
  log::append_app_log(paths.logs_dir, msg::awg_connect_preflight(run.server.name, awg_generation(run.server)));
  const Status installed =
      awg_helper_succeeded(awg::HelperVerb::install,
                           run_awg_service_command(run.helper, awg::HelperVerb::install, run.awg_config, kAwgInstallLimit));
  // The service runs from the helper's own copy: the program's copy of the
  // private key goes once the service runs, or once the install failed. The
  // helper's later runs go by the file's name alone.
  remove_quietly(run.awg_config);
  if (!installed) {
    (void)stop_awg_service(run.helper, run.awg_config);
    return fail(installed.error());
  }
  run.awg_installed = true;
  return {};
}

state::StartResult CoreConnectionRuntime::awg_prove(state::TovraAppState& state, StartRun& run) {
  if (!run.health_check) return {};
  state::TovraSettings health = run.settings;
  health.connection_mode = std::string(state::text_of(state::ConnectionMode::tun));
  // A failure here stops the installed service on its way out (run_steps).
  if (coreconfig::is_full_tunnel(run.awg_routes)) {
    const Status healthy = probes_->tunnel_health(kAwgHelper.interface_alias, health,
                                                  coreconfig::full_tunnel_interface_address(run.awg_routes));
    if (!healthy) {
      log::append_app_log(state.paths.logs_dir, msg::health_check_failed(healthy.error().message));
      return std::unexpected(
          candidate_failure(msg::awg_tunnel_unreachable(healthy.error().message)));
    }
    log::append_app_log(state.paths.logs_dir, std::string(msg::kHealthCheckOk));
    return {};
  }
  const Result<std::string> ready = wait_awg_ready(run.awg_routes, run.helper, run.awg_config, interfaces_);
  if (!ready) return std::unexpected(state::StartFailure(ready.error()));
  log::append_app_log(state.paths.logs_dir, "AmneziaWG readiness check ok: " + *ready);
  return {};
}

state::StartResult CoreConnectionRuntime::awg_commit(state::TovraAppState& state, StartRun& run) {
  const std::uint64_t now = state.now_ms();
  state::StartedRuntime started;
  started.server_id = run.server.id;
  started.awg_runtime = run.awg_record(now);
  // The state holds the tunnel from here on.
  run.awg_installed = false;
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

state::AwgRuntimeRecord CoreConnectionRuntime::StartRun::awg_record(std::uint64_t now) const {
  return state::AwgRuntimeRecord{helper.path, awg_config, now, now, 0, helper.program.pinned_sha256, awg_routes};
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
  const bool running = awg_service_status(awg_helper_of(*asked, locators_.verified()), asked->config_path);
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
  const Status stopped = stop_awg_service(awg_helper_of(record, locators_.verified()), record.config_path);
  if (stopped) return;
  log_teardown_failure(state, TeardownStep::StopTunnel, stopped.error());
  // An interface that is still there may still carry the user's traffic:
  // the record goes back, so the state shows the tunnel and a later
  // teardown tries again.
  const Result<std::vector<net::IpAddress>> addresses = interfaces_.interface_addresses(kAwgHelper.interface_alias);
  const bool gone = !addresses && addresses.error().message == platform::msg::kInterfaceMissing;
  if (gone) return;
  state.data.with([&](state::AppStateData& d) {
    d.last_error = stopped.error().message;
    if (!d.awg_runtime && !d.core_process) {
      d.awg_runtime = record;
      d.awg_runtime->failed_status_checks = 0;
    }
  });
}

Result<CoreConnectionRuntime::LeftoverAwg> CoreConnectionRuntime::find_leftover_awg_service(
    state::TovraAppState& state) {
  // The helper answers for its service (it needs the rights to read the
  // service manager); the interface shows a tunnel to anyone.
  Result<AwgHelper> helper = verified_awg_helper(state);
  const fs::path config = state.paths.config_dir / kAwgHelper.config_file;
  const bool service_runs = helper && awg_service_status(*helper, config);
  const bool interface_up = interfaces_.interface_addresses(kAwgHelper.interface_alias).has_value();
  const bool may_stop = probes_->elevated() && platform::may_install_system_services();
  if (!service_runs && !interface_up) {
    // Nothing shows, and nothing is said; a stop still clears what a killed
    // service left, where it may run.
    if (!may_stop || !helper) return LeftoverAwg{};
    return LeftoverAwg{false, std::move(*helper)};
  }
  const std::string_view tunnel = kAwgHelper.interface_alias;
  if (!may_stop) return fail(msg::awg_leftover_kept(tunnel, msg::kAwgLeftoverNeedsElevation));
  if (!helper) return fail(msg::awg_leftover_kept(tunnel, helper.error().message));
  return LeftoverAwg{true, std::move(*helper)};
}

Status CoreConnectionRuntime::remove_leftover_awg_service(state::TovraAppState& state, const LeftoverAwg& found) {
  if (!found.helper) return ok();
  const std::string_view tunnel = kAwgHelper.interface_alias;
  if (Status stopped = stop_awg_service(*found.helper, state.paths.config_dir / kAwgHelper.config_file); !stopped) {
    return fail(msg::awg_leftover_kept(tunnel, stopped.error().message));
  }
  if (found.shows) log::append_app_log(state.paths.logs_dir, msg::awg_leftover_removed(tunnel));
  return ok();
}

Status CoreConnectionRuntime::settle_leftover_awg_service(state::TovraAppState& state) {
  TOVRA_ASSIGN(const LeftoverAwg found, find_leftover_awg_service(state));
  // A connect stops only a tunnel that shows (the helper's install clears
  // what a killed one left).
  if (!found.shows) return ok();
  return remove_leftover_awg_service(state, found);
}

namespace {

void keep_as_last_error(state::TovraAppState& state, const Error& error) {
  log::append_app_log(state.paths.logs_dir, error.message);
  state.data.with([&](state::AppStateData& d) { d.last_error = error.message; });
}

}  // namespace

void settle_leftover_awg_service_at_startup(state::AppHandle& app, CoreConnectionRuntime& runtime,
                                            state::TovraAppState& state) {
  Result<CoreConnectionRuntime::LeftoverAwg> found = runtime.find_leftover_awg_service(state);
  if (!found) return keep_as_last_error(state, found.error());
  if (!found->helper) return;
  // The stop may wait out the service (up to 20 s), and it runs also when
  // nothing shows (a killed service's rules): not in the start-up's work,
  // which the first commands wait for, but as an operation of its own. A
  // connect that comes first settles the tunnel itself.
  app.pool.submit([&app, &runtime, &state, found = std::move(*found)] {
    Result<sync::FifoGuard> operation = state::begin_operation(state);
    if (!operation) return;
    if (state.data.with([](const state::AppStateData& d) { return d.awg_runtime.has_value(); })) return;
    if (Status removed = runtime.remove_leftover_awg_service(state, found); !removed) {
      keep_as_last_error(state, removed.error());
      state::push_snapshot(app, state);
    }
  });
}

}  // namespace tovra::runtime
