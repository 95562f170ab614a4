// The start of one server's connection on the sing-box road, as named steps
// (state::StartStep). Everything that can refuse the start runs before the
// running connection is touched: the checks of the server and the settings
// and the TUN preflight (check settings), the cores' location and integrity
// (verify cores), the configurations checked by their own cores (stage and
// check; with no connection running, sing-box judges its own in the run
// that serves), the local port and for a server switch the HTTP check
// through the new server (switch check). Only then is the old runtime taken
// down and the new one started (replace the runtime), proven and leased
// (prove and lease) and committed (commit). A failure names its step and
// whether it is the candidate server's. A start that fails or is ended by a
// quit after it changed the system gives back what it changed before it
// returns.

#include <algorithm>
#include <utility>
#include <vector>

#include "common/text/path_text.h"
#include "desktop/coreconfig/sing_box_config.h"
#include "desktop/log/app_log.h"
#include "desktop/log/redaction.h"
#include "desktop/runtime/core_connection_runtime.h"
#include "desktop/runtime/cores/check_verdicts.h"
#include "desktop/runtime/cores/core_assets.h"
#include "desktop/runtime/cores/core_failure.h"
#include "desktop/runtime/cores/core_files_folder.h"
#include "desktop/runtime/cores/core_process.h"
#include "desktop/runtime/cores/core_readiness.h"
#include "desktop/runtime/cores/core_run_plan.h"
#include "desktop/runtime/messages.h"
#include "desktop/runtime/own_addresses.h"
#include "desktop/runtime/proxy/proxy_lease.h"
#include "desktop/runtime/proxy/tun_preflight.h"
#include "desktop/runtime/start_run.h"
#include "desktop/runtime/wireguard_endpoints.h"
#include "desktop/servers/server_identity.h"
#include "desktop/state/records/engine_choice.h"
#include "desktop/state/store/connection_history.h"
#include "desktop/state/store/connection_settings.h"
#include "desktop/state/store/durable.h"
#include "desktop/state/store/operation_guard.h"
#include "desktop/state/store/runtime_records.h"
#include "platform/awg_tunnel.h"
#include "platform/elevated_start.h"
#include "platform/platform.h"

namespace tovra::runtime {

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr milliseconds kListenerLimit = coreconfig::core_facts(coreconfig::Core::SingBox).ready_wait;
// Lets a torn-down runtime's ports and interface go before the next start.
constexpr auto kAfterTeardownPause = 450ms;
constexpr std::string_view kTunAlias = coreconfig::kTunInterfaceName;
// How long an ended core's last output may take to reach its log.
constexpr auto kOutputDrainWait = 500ms;

milliseconds clamped(std::uint64_t ms, std::uint64_t low, std::uint64_t high) {
  return milliseconds(std::clamp<std::uint64_t>(ms, low, high));
}

std::uint16_t mixed_port(const state::TovraSettings& settings) {
  return std::max<std::uint16_t>(settings.proxy_port, 1024);
}


// The failure of a start whose core has ended, with the last error line its
// run wrote (once its output has reached the log); any other failure as it
// is. A run that judged its configuration (`judged_in_run`) and refused it
// fails as sing-box's check would have.
std::string ended_core_failure(CoreProcess& core, std::string failure, bool judged_in_run = false) {
  const auto ended = core.child().try_wait();
  if (!ended || !*ended) return failure;
  (void)core.wait_output_drained(kOutputDrainWait);
  const std::string tail = core.error_tail();
  if (judged_in_run) {
    if (std::optional<std::string> refused = diagnose_run_refusal(tail)) return msg::sing_box_check_failed(*refused);
  }
  return msg::with_core_error_line(std::move(failure), ended_core_reason(core.output_tail(), tail));
}

// A sidecar that ended before its port opened failed for its server (a
// refused password, a certificate nobody signed, a server that does not
// answer): the candidate's failure, so an automatic connect goes on to the
// next, with what the sidecar said. One that still runs without its port,
// or that could not be started at all, is not the server's.
state::StartResult sidecar_started(CoreProcessGuard& guard, Status started) {
  if (started) return {};
  std::string failure = std::move(started).error().message;
  CoreProcess* sidecar = guard.sidecar();
  const auto ended = sidecar != nullptr ? sidecar->child().try_wait() : Result<std::optional<platform::ExitStatus>>{};
  if (!ended || !*ended) return std::unexpected(state::StartFailure(Error{std::move(failure)}));
  return std::unexpected(
      state::StartFailure(Error{ended_core_failure(*sidecar, std::move(failure))}, state::StartFailureKind::Candidate));
}

}  // namespace

state::StartResult CoreConnectionRuntime::start_connection_runtime(state::AppHandle&, state::TovraAppState& state,
                                                                   const state::TovraServer& server,
                                                                   const state::TovraSettings& settings) {
  // A dead core's teardown handed off by a snapshot finishes first, so its
  // lease is settled before this start asks for one.
  settle_handed_off(state);
  static constexpr NamedStep kChecks[] = {{state::StartStep::CheckSettings, &CoreConnectionRuntime::check_settings}};
  static constexpr NamedStep kSingBoxSteps[] = {
      {state::StartStep::VerifyCores, &CoreConnectionRuntime::verify_start_cores},
      {state::StartStep::StageAndCheck, &CoreConnectionRuntime::stage_and_check},
      {state::StartStep::SwitchCheck, &CoreConnectionRuntime::switch_check},
      {state::StartStep::ReplaceRuntime, &CoreConnectionRuntime::replace_runtime},
      {state::StartStep::ProveAndLease, &CoreConnectionRuntime::prove_and_lease},
      {state::StartStep::Commit, &CoreConnectionRuntime::commit},
  };
  StartRun run{server, settings};
  if (state::StartResult checked = run_steps(state, run, kChecks); !checked) return checked;
  // AmneziaWG servers go to the tunnel helper instead of the cores.
  if (run.engine->helper != nullptr) return run_steps(state, run, awg_steps());
  return run_steps(state, run, kSingBoxSteps);
}

state::StartResult CoreConnectionRuntime::run_steps(state::TovraAppState& state, StartRun& run,
                                                    std::span<const NamedStep> steps) {
  for (const NamedStep& named : steps) {
    // A quit ends a start between its steps (an automatic reconnect may be
    // the one running). The quit's flag may go down again (a declined
    // elevation prompt), so nothing of the ended start may stay behind.
    state::StartResult done;
    if (state.shutdown_started.load()) {
      done = std::unexpected(state::StartFailure(Error{std::string(state::kShutdownInProgress)}));
    } else {
      done = (this->*named.run)(state, run);
    }
    if (!done) {
      state::StartFailure failure = std::move(done).error();
      failure.step = named.step;
      // Named before the undo, whose own lines follow it.
      log::append_app_log(state.paths.logs_dir, msg::step_failed_log(msg::kConnectionStart,
                                                                     state::start_step_name(named.step),
                                                                     failure.error.message));
      undo_uncommitted(state, run);
      return std::unexpected(std::move(failure));
    }
    if (env_.observer != nullptr) env_.observer->step_done(named.step);
  }
  return {};
}

void CoreConnectionRuntime::undo_uncommitted(state::TovraAppState& state, StartRun& run) {
  state::RuntimeParts parts;
  parts.proxy_lease = std::exchange(run.lease, std::nullopt);
  if (std::exchange(run.awg_installed, false)) parts.awg_runtime = run.awg_record(state.now_ms());
  if (parts.empty()) return;
  // The start's cores stay out of it: they stop with its guard. A proxy
  // that cannot be put back, or a tunnel that cannot be stopped while its
  // interface is up, goes into the state, so the next teardown tries again.
  teardown_keeping(state, std::move(parts), run.guard.pids());
}

state::StartResult CoreConnectionRuntime::check_settings(state::TovraAppState& state, StartRun& run) {
  // Parsed once for the whole start (a provider server's raw is megabytes)
  // and checked once: the plan's builders take the checks as given.
  state::ParsedServer parsed = state::parse_server(run.server);
  // A plain WireGuard peer goes to sing-box as the address checked here.
  TOVRA_TRY(pin_wireguard_endpoints(parsed.raw, interfaces_));
  const bool awg = parsed.engine == state::ConnectionEngine::AmneziaWg;
  Result<state::CheckedServer> checked = state::check_server_for_start(run.server, std::move(parsed), run.settings);
  if (!checked) {
    // An AmneziaWG tunnel needs administrator rights in any mode: a process
    // that lacks them and cannot ask for them says so, not first that a
    // setting (Proxy mode, say) must change before it says that.
    if (awg && !platform::elevation_can_be_asked() &&
        !(probes_->elevated() && platform::may_install_system_services())) {
      return fail(std::string(msg::kAwgNeedsElevation));
    }
    return fail(std::move(checked).error());
  }
  run.checked = std::move(*checked);
  run.engine = &coreconfig::engine_facts(run.checked->engine());
  run.proxy_mode = !state::is_tun_mode(run.settings);
  run.port = mixed_port(run.settings);
  state.data.with([&](const state::AppStateData& d) {
    run.own_runtime_up = d.runtime_up();
    run.own_awg_up = d.awg_runtime.has_value();
    if (!d.core_process && !d.active_server_id) return;
    run.previous_tun = state::is_tun_mode(d.settings);
    run.server_changed = servers::servers_differ(state::find_server(d.servers, d.active_server_id), &run.server);
  });
  // A tunnel service an earlier run left behind would hold the routes
  // beside the new connection: it goes first, or the start says why not.
  if (!run.own_awg_up) TOVRA_TRY(settle_leftover_awg_service(state));
  TOVRA_TRY(inspect_routes_before_tun(interfaces_, run.settings.connection_mode, run.previous_tun, run.own_awg_up));
  return {};
}

state::StartResult CoreConnectionRuntime::verify_start_cores(state::TovraAppState& state, StartRun& run) {
  // The files stay open for their runs.
  // What the cores read is written with this program's rights: not into a
  // folder another user could change. First, since such a folder would also
  // make the cores in it untrusted, and this says why.
  TOVRA_TRY(check_core_files_folder(state.paths.config_dir));
  TOVRA_ASSIGN(run.cores, verify_cores(*run.engine, locators_, roots(state), true));
  // After the cores, so a missing or untrusted core is reported first.
  TOVRA_TRY(require_elevation_for_tun(run.settings.connection_mode, probes_->elevated()));
  run.health_check = !run.proxy_mode && run.settings.health_check_enabled;
  if (run.health_check && !probes_->has_health_check()) return fail(std::string(msg::kHealthCheckUnavailable));
  return {};
}

state::StartResult CoreConnectionRuntime::stage_and_check(state::TovraAppState& state, StartRun& run) {
  const state::AppPaths& paths = state.paths;
  // Read at each start: the LAN listener's rule keeps every address the
  // machine has now off the network's reach, or the start does not happen.
  std::vector<net::IpAddress> own_addresses;
  if (run.proxy_mode && run.settings.allow_lan) {
    TOVRA_ASSIGN(own_addresses, read_own_addresses(interfaces_));
  }
  SidecarPlan sidecar;
  if (run.cores->sidecar) sidecar.program = run.cores->sidecar->get();
  // With the system's resolver, which the sidecar asks as well.
  sidecar.look_up = [](std::string_view host) {
    return platform::resolve_endpoint_addresses(wgconf::PeerEndpoint{std::string(host), 0});
  };
  TOVRA_ASSIGN(run.plan, plan_core_run(run.server, std::move(*run.checked), run.settings, paths.config_dir, roots(state),
                                       clash_api_secret_, std::move(own_addresses), sidecar));
  for (const std::string& line : run.plan->unresolved_sidecar_hosts) log::append_app_log(paths.logs_dir, line);
  // The lists a provider's Xray rules read are fetched first: without them
  // Xray refuses the configuration, and only the missing file tells why.
  // Within the start's own bound, and no longer than a Disconnect pressed
  // meanwhile.
  TOVRA_TRY(ensure_core_assets(*run.plan, env_.core_assets.get(),
                               AssetFetchBounds{std::chrono::steady_clock::now() + kAssetFetchLimit,
                                                &state.disconnect_pending}));
  TOVRA_ASSIGN(run.staged, stage_files(*run.plan, Staging::BesideFinalFiles));
  log::append_app_log(paths.logs_dir, msg::connect_preflight(run.server.name, run.settings.connection_mode,
                                                             text::shown_path(run.staged->file(coreconfig::Core::SingBox)->target)));
  // Each core judges its staged configuration; the final files may still be
  // in use by the running connection.
  std::vector<std::string> keys;
  const std::vector<coreconfig::Core> checks = checks_to_run(run, keys);
  if (checks.empty()) return {};
  TOVRA_ASSIGN(const std::vector<CoreVerdict> verdicts, check_staged(checks, *run.staged, *run.cores, *run.plan));
  const CoreVerdict& last = verdicts.back();
  if (last.accepted) {
    for (std::string& key : keys) verdicts_.remember(std::move(key));
    return {};
  }
  if (last.core == coreconfig::Core::Xray) {
    // Only the first error line is logged: the rest may quote secrets.
    const std::string line =
        log::redact_log_text(first_error_line(last.output.stdout_bytes + "\n" + last.output.stderr_bytes));
    log::append_app_log(paths.logs_dir, msg::xray_check_failed_log(line));
    return fail(xray_refusal_message(line));
  }
  return fail(msg::sing_box_check_failed(diagnose_core_failure(last.output.stderr_bytes)));
}

std::vector<coreconfig::Core> CoreConnectionRuntime::checks_to_run(StartRun& run, std::vector<std::string>& keys) {
  // Where no connection of ours runs, a refusal has nothing to keep running,
  // so sing-box judges in the run that serves: before it opens a listener
  // or the TUN device, its run reads and builds the whole configuration as
  // its check does, and it ends with the check's words on a refusal
  // (prove and lease). A switch keeps its check first: its probe core must
  // not be the first to read the configuration.
  const bool in_run = !run.own_runtime_up && !run.server_changed;
  const std::span<const coreconfig::Core> all = run.engine->start_checks;
  std::vector<coreconfig::Core> checks;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const coreconfig::Core core = all[i];
    std::string key = check_verdict_key(core, locators_.of(core).program().pinned_sha256, run.plan->text_of(core),
                                        run.plan->inputs);
    // Accepted by the same program before: checked once per change.
    if (verdicts_.accepted(key)) continue;
    if (in_run && core == coreconfig::Core::SingBox && i + 1 == all.size()) {
      run.judged_in_run = std::move(key);
      continue;
    }
    checks.push_back(core);
    keys.push_back(std::move(key));
  }
  return checks;
}

state::StartResult CoreConnectionRuntime::switch_check(state::TovraAppState& state, StartRun& run) {
  const state::TovraSettings& settings = run.settings;
  // The local port, while the old connection still runs: only when that
  // connection is not the one holding it can it be judged now.
  if (run.proxy_mode) {
    bool ours = false;
    if (run.own_runtime_up) {
      std::lock_guard lk(port_m_);
      ours = committed_port_ == run.port;
    }
    if (!ours) TOVRA_TRY(check_local_port_free(run.port));
  }
  if (!run.server_changed || !(settings.health_check_enabled || run.proxy_mode)) return {};

  state::TovraSettings probe_settings = settings;
  probe_settings.ping_method = std::string(state::text_of(state::PingMethod::http_get));
  const auto candidate = [](std::string text) {
    return std::unexpected(state::StartFailure(Error{std::move(text)}, state::StartFailureKind::Candidate));
  };
  if (run.chained()) {
    const coreconfig::Core sidecar = *run.engine->sidecar;
    if (state::StartResult up = sidecar_started(
            run.guard, start_sidecar_core(state.paths.logs_dir, run.guard, *run.cores->sidecar,
                                          run.staged->file(sidecar)->staged, run.plan->inputs.sidecar_port, sidecar,
                                          &registry_, run.plan->assets_dir));
        !up) {
      return up;
    }
    const SocksCredentials hop{run.plan->inputs.socks_auth.username, run.plan->inputs.socks_auth.password};
    const Result<std::uint64_t> probed = probes_->candidate_through_sidecar(
        probe_settings, run.plan->inputs.sidecar_port, hop, clamped(settings.ping_timeout_ms, 5000, 12000));
    if (!probed) return candidate(msg::candidate_failed(probed.error().message));
    if (run.guard.sidecar() == nullptr) return fail(std::string(msg::kCandidateSidecarMissing));
    TOVRA_ASSIGN(const std::optional<platform::ExitStatus> exited, run.guard.sidecar()->child().try_wait());
    if (exited) return candidate(msg::candidate_exited(exited->text()));
    return {};
  }
  // A throw-away core of its own; the running connection is not touched.
  const Result<std::uint64_t> probed = probes_->candidate_alone(
      run.server, probe_settings, clamped(settings.ping_timeout_ms, 5000, 15000), probe_cores(state));
  if (!probed) return candidate(msg::candidate_failed(probed.error().message));
  return {};
}

state::StartResult CoreConnectionRuntime::replace_runtime(state::TovraAppState& state, StartRun& run) {
  const state::AppPaths& paths = state.paths;
  // From here on the old connection is gone, whatever happens next.
  state::RuntimeParts old = state.data.with([](state::AppStateData& d) { return state::take_runtime_parts(d); });
  const bool replaced = old.core_process || old.sidecar_process || old.awg_runtime;
  old.cleanup_stale_cores = true;
  const std::vector<std::int64_t> starting = run.guard.pids();
  teardown_keeping(state, std::move(old), starting);
  // The old core may have died during the checks, and a snapshot handed its
  // teardown (and its lease) to the pool: that one is finished first, or the
  // lease check below would find its lease still held.
  settle_handed_off(state);
  TOVRA_TRY(ensure_proxy_lease_cleared(state, proxy_));
  TOVRA_TRY(run.staged->commit_all());
  if (replaced) state.shutdown.sleep_for(kAfterTeardownPause);

  if (run.chained() && run.guard.sidecar() == nullptr) {
    const coreconfig::Core sidecar = *run.engine->sidecar;
    if (state::StartResult up = sidecar_started(
            run.guard, start_sidecar_core(paths.logs_dir, run.guard, *run.cores->sidecar,
                                          run.staged->file(sidecar)->target, run.plan->inputs.sidecar_port, sidecar,
                                          &registry_, run.plan->assets_dir));
        !up) {
      return up;
    }
  }
  if (run.proxy_mode) TOVRA_TRY(check_local_port_free(run.port));
  TOVRA_ASSIGN(CoreProcess core, start_sing_box_core(paths.logs_dir, run.cores->sing_box,
                                                      run.staged->file(coreconfig::Core::SingBox)->target, &registry_,
                                                      !run.proxy_mode));
  run.guard.set_core(std::move(core));
  return {};
}

state::StartResult CoreConnectionRuntime::prove_and_lease(state::TovraAppState& state, StartRun& run) {
  const state::TovraSettings& settings = run.settings;
  const state::AppPaths& paths = state.paths;
  CoreProcess& core = *run.guard.core();
  if (run.proxy_mode) {
    // The values the lease gives back are saved (a durable write) while the
    // core opens its listener; the proxy is pointed only once the listener
    // is proven. A failed saving is told where the lease is pointed, after
    // the listener's and the check's failures, as before.
    Result<PendingProxyLease> lease = PendingProxyLease::take(proxy_, paths.proxy_lease_file);
    if (Status ready = wait_for_mixed_listener(core.child(), run.port, kListenerLimit, local_socks_credentials(settings));
        !ready) {
      return fail(ended_core_failure(core, std::move(ready).error().message, run.judged_in_run.has_value()));
    }
    core_accepted(run);
    const Result<std::uint64_t> checked =
        probes_->through_local_proxy(settings, run.port, clamped(settings.ping_timeout_ms, 5000, 15000));
    if (!checked) {
      return std::unexpected(state::StartFailure(Error{msg::local_proxy_failed(checked.error().message)},
                                                 state::StartFailureKind::Candidate));
    }
    if (!lease) return fail(std::move(lease).error());
    TOVRA_ASSIGN(run.lease, std::move(*lease).point(proxy_, run.port, settings.bypass_lan));
    log::append_app_log(paths.logs_dir, msg::proxy_checked());
  }
  if (!run.proxy_mode) {
    // A core that ends at its start (no right to the TUN device, say) is
    // named at once, with its words, not taken for an unreachable internet.
    if (Status up = wait_for_tun_interface(core.child(), interfaces_, kTunAlias, kListenerLimit); !up) {
      return fail(ended_core_failure(core, std::move(up).error().message, run.judged_in_run.has_value()));
    }
    core_accepted(run);
  }
  if (run.health_check) {
    if (Status healthy = probes_->tunnel_health(kTunAlias, settings, std::nullopt); !healthy) {
      log::append_app_log(paths.logs_dir, msg::health_check_failed(healthy.error().message));
      if (const auto ended = core.child().try_wait(); ended && *ended) {
        return fail(ended_core_failure(core, msg::sing_box_exited_during_health_check((*ended)->text()), false));
      }
      return std::unexpected(state::StartFailure(Error{msg::tunnel_unreachable(healthy.error().message)},
                                                 state::StartFailureKind::Candidate));
    }
    log::append_app_log(paths.logs_dir, std::string(msg::kHealthCheckOk));
  }
  return {};
}

void CoreConnectionRuntime::core_accepted(StartRun& run) {
  // Its listener or its interface is up: the run built its configuration.
  if (run.judged_in_run) verdicts_.remember(*std::exchange(run.judged_in_run, std::nullopt));
}

state::StartResult CoreConnectionRuntime::commit(state::TovraAppState& state, StartRun& run) {
  // Nothing can fail any more: the state learns of the new runtime.
  const std::uint64_t now = state.now_ms();
  const RunningCores::Records records = running_.adopt(run.guard.commit(), now);
  {
    std::lock_guard lk(port_m_);
    committed_port_ = run.proxy_mode ? std::optional<std::uint16_t>(run.port) : std::nullopt;
    committed_core_ = records.core;
  }
  const std::string sidecar_name = run.sidecar_name();
  state::StartedRuntime started;
  started.server_id = run.server.id;
  started.core_process = records.core;
  started.sidecar_process = records.sidecar;
  if (run.chained()) started.sidecar_name = sidecar_name;
  started.proxy_lease = std::exchange(run.lease, std::nullopt);
  if (run.plan->inputs.clash_api_port && clash_api_secret_) {
    started.control_api = state::ControlApiEndpoint{*run.plan->inputs.clash_api_port, *clash_api_secret_};
  }
  started.running_connection_settings = state::connection_settings_json(run.settings);
  started.started_at_ms = now;
  state::ConnectionHistoryEntry entry = commit_started(state, std::move(started));
  append_connected(state, std::move(entry), run.server, run.settings.connection_mode,
                   msg::started_message(sidecar_name));
  return {};
}

state::ConnectionHistoryEntry commit_started(state::TovraAppState& state, state::StartedRuntime started) {
  state::ConnectionHistoryEntry entry;
  state.data.with([&](state::AppStateData& d) {
    state::commit_started_runtime(d, std::move(started));
    entry.upload_bytes = d.upload_bytes;
    entry.download_bytes = d.download_bytes;
  });
  return entry;
}

void append_connected(state::TovraAppState& state, state::ConnectionHistoryEntry entry,
                      const state::TovraServer& server, std::string mode, std::string message) {
  entry.time = log::format_log_timestamp();
  entry.event = "connected";
  entry.server_id = server.id;
  entry.server_name = server.name;
  entry.mode = std::move(mode);
  entry.message = std::move(message);
  state::append_connection_history(state, std::move(entry));
}

}  // namespace tovra::runtime
