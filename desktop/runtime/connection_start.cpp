// The start of one server's connection on the sing-box road. Everything that
// can refuse the start runs before the running connection is touched: the
// checks of the server and the settings, the TUN preflight, the cores'
// location and integrity, the configurations checked by their own cores,
// the local port, and for a server switch the HTTP check through the new
// server. Only then is the old runtime taken down and the new one started,
// proven and committed.

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "common/text/path_text.h"
#include "desktop/coreconfig/connection_files.h"
#include "desktop/coreconfig/loopback_socks_auth.h"
#include "desktop/log/app_log.h"
#include "desktop/log/redaction.h"
#include "desktop/runtime/config_check.h"
#include "desktop/runtime/core_connection_runtime.h"
#include "desktop/runtime/cores/core_failure.h"
#include "desktop/runtime/cores/core_process.h"
#include "desktop/runtime/cores/core_readiness.h"
#include "desktop/runtime/messages.h"
#include "desktop/runtime/proxy/proxy_lease.h"
#include "desktop/runtime/cores/staged_config.h"
#include "desktop/runtime/proxy/tun_preflight.h"
#include "desktop/servers/server_identity.h"
#include "desktop/state/connection_history.h"
#include "desktop/state/connection_settings.h"
#include "desktop/state/durable.h"
#include "desktop/state/engine_choice.h"
#include "desktop/state/runtime_records.h"
#include "desktop/state/settings_validation.h"
#include "platform/hidden_command.h"
#include "platform/loopback_tcp.h"
#include "platform/platform.h"
#include "platform/process_mode.h"

namespace tovra::runtime {

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using state::ConnectionEngine;

constexpr auto kCheckLimit = 9s;
constexpr auto kListenerLimit = 5s;
// Lets a torn-down runtime's ports and interface go before the next start.
constexpr auto kAfterTeardownPause = 450ms;
constexpr std::string_view kTunAlias = "Tovra";

milliseconds clamped(std::uint64_t ms, std::uint64_t low, std::uint64_t high) {
  return milliseconds(std::clamp<std::uint64_t>(ms, low, high));
}

std::uint16_t mixed_port(const state::TovraSettings& settings) {
  return std::max<std::uint16_t>(settings.proxy_port, 1024);
}


// The staged files of one start; those not yet moved over their targets are
// removed when the start ends (the sidecar's first).
class StagedFiles {
 public:
  StagedFiles() = default;
  StagedFiles(const StagedFiles&) = delete;
  StagedFiles& operator=(const StagedFiles&) = delete;
  ~StagedFiles() {
    for (auto it = files_.rbegin(); it != files_.rend(); ++it) {
      if (!it->second) discard_staged_config(it->first);
    }
  }
  void add(StagedConfig staged) { files_.emplace_back(std::move(staged), false); }
  // The sing-box file is written last and moved first.
  Status commit_all() {
    for (auto it = files_.rbegin(); it != files_.rend(); ++it) {
      TOVRA_TRY(commit_staged_config(it->first));
      it->second = true;
    }
    return ok();
  }

 private:
  std::vector<std::pair<StagedConfig, bool>> files_;
};

// A core's own check of its staged configuration.
Result<platform::CommandOutput> run_check(const platform::ExecutableFile& core, std::vector<std::string> args,
                                          std::optional<std::filesystem::path> working_dir) {
  platform::ProcessCommand command;
  command.program = core.path();
  command.args = std::move(args);
  command.working_dir = std::move(working_dir);
  return platform::run_hidden_command(command, core, kCheckLimit);
}

}  // namespace

struct CoreConnectionRuntime::StartRun {
  const state::TovraServer& server;
  const state::TovraSettings& settings;
  bool proxy_mode = false;
  bool previous_tun = false;
  bool server_changed = false;
  bool own_runtime_up = false;
};

Status CoreConnectionRuntime::start_connection_runtime(state::AppHandle&, state::TovraAppState& state,
                                                       const state::TovraServer& server,
                                                       const state::TovraSettings& settings) {
  // A dead core's teardown handed off by a snapshot finishes first, so its
  // lease is settled before this start asks for one.
  settle_handed_off(state);
  TOVRA_TRY(state::server_probe_flags_error(server));
  TOVRA_TRY(state::validate_settings(settings));
  TOVRA_TRY(state::validate_engine_settings(server, settings));

  StartRun run{server, settings};
  run.proxy_mode = settings.connection_mode != "tun";
  state.data.with([&](const state::AppStateData& d) {
    run.own_runtime_up = d.runtime_up();
    if (!d.core_process && !d.active_server_id) return;
    run.previous_tun = d.settings.connection_mode == "tun";
    run.server_changed = servers::servers_differ(state::find_server(d.servers, d.active_server_id), &server);
  });
  TOVRA_TRY(inspect_routes_before_tun(interfaces_, settings.connection_mode, run.previous_tun));
  if (state::is_awg_engine_server(server)) return fail(std::string(msg::kAwgUnavailable));
  return start_sing_box_road(state, run);
}

Status CoreConnectionRuntime::start_sing_box_road(state::TovraAppState& state, StartRun& run) {
  const state::TovraServer& server = run.server;
  const state::TovraSettings& settings = run.settings;
  const state::AppPaths& paths = state.paths;
  const CoreSearchRoots search = roots(state);
  const auto step = [this](std::string_view name) {
    if (env_.on_step) env_.on_step(name);
  };
  step("settings checked");

  // The cores, located and verified; the files stay open for their runs.
  TOVRA_ASSIGN(const platform::ExecutableFile sing_box, locate_verified(sing_box_core(), search));

  const ConnectionEngine engine = state::choose_connection_engine(server);
  const bool is_xray = engine == ConnectionEngine::SingBoxXray;
  const bool chained = is_xray || engine == ConnectionEngine::SingBoxHysteria;
  const std::string sidecar_name = chained ? (is_xray ? "Xray" : "Hysteria") : "";
  std::optional<platform::ExecutableFile> sidecar;
  if (chained) {
    TOVRA_ASSIGN(sidecar, locate_verified(is_xray ? xray_core() : hysteria_core(), search,
                                          msg::core_not_installed(sidecar_name)));
  }

  step("cores verified");
  const bool elevated = env_.elevated ? env_.elevated() : platform::is_elevated();
  TOVRA_TRY(require_elevation_for_tun(settings.connection_mode, elevated));
  const bool health_check = !run.proxy_mode && settings.health_check_enabled;
  if (health_check && !env_.post_start_health_check) return fail(std::string(msg::kHealthCheckUnavailable));

  // The configurations, staged beside their targets.
  coreconfig::ConnectionInputs inputs{paths.config_dir, 0, {}, clash_api_secret_, TOVRA_EXECUTABLE_SUFFIX, {}};
  inputs.rule_set_folder = bundled_rule_sets(search);
  if (chained) {
    TOVRA_ASSIGN(inputs.sidecar_port, platform::pick_free_loopback_port());
    TOVRA_ASSIGN(inputs.socks_auth, fresh_hop_auth());
  }
  TOVRA_ASSIGN(const coreconfig::ConnectionFiles files, coreconfig::build_connection_files(server, settings, inputs));
  StagedFiles staged;
  std::optional<StagedConfig> sing_box_config, sidecar_config;
  for (const coreconfig::ConnectionFile& file : files.files) {
    TOVRA_ASSIGN(StagedConfig written, write_staged_text(paths.config_dir / file.name, file.content));
    (file.name == coreconfig::kSingBoxConfigFile ? sing_box_config : sidecar_config) = written;
    staged.add(std::move(written));
  }
  if (!sing_box_config || sidecar_config.has_value() != chained) {
    return fail(std::string("the connection files do not match the engine"));
  }
  log::append_app_log(paths.logs_dir,
                      msg::connect_preflight(server.name, settings.connection_mode, text::shown_path(sing_box_config->target)));
  step("configuration staged");

  // Each core judges its staged configuration; the final files may still be
  // in use by the running connection.
  if (is_xray) {
    TOVRA_ASSIGN(const std::string staged_text, text::path_text(sidecar_config->staged));
    std::optional<std::filesystem::path> folder;
    if (const auto parent = sidecar->path().parent_path(); !parent.empty()) folder = parent;
    TOVRA_ASSIGN(const platform::CommandOutput out, run_check(*sidecar, {"run", "-test", "-config", staged_text}, folder));
    if (!out.status.success()) {
      // Only the first error line is logged: the rest may quote secrets.
      const std::string line = log::redact_log_text(first_error_line(out.stdout_bytes + "\n" + out.stderr_bytes));
      log::append_app_log(paths.logs_dir, msg::xray_check_failed_log(line));
      return fail(xray_refusal_message(server, line));
    }
  }
  {
    TOVRA_ASSIGN(const std::string staged_text, text::path_text(sing_box_config->staged));
    TOVRA_ASSIGN(const platform::CommandOutput out, run_check(sing_box, {"check", "-c", staged_text}, std::nullopt));
    if (!out.status.success()) return fail(msg::sing_box_check_failed(diagnose_core_failure(out.stderr_bytes)));
  }
  step("configuration checked");

  // The local port, while the old connection still runs: only when that
  // connection is not the one holding it can it be judged now.
  const std::uint16_t port = mixed_port(settings);
  if (run.proxy_mode) {
    bool ours = false;
    if (run.own_runtime_up) {
      std::lock_guard lk(port_m_);
      ours = committed_port_ == port;
    }
    if (!ours) TOVRA_TRY(check_local_port_free(port));
  }

  CoreProcessGuard guard;
  const SocksCredentials hop{inputs.socks_auth.username, inputs.socks_auth.password};
  if (run.server_changed && (settings.health_check_enabled || run.proxy_mode)) {
    if (chained) {
      TOVRA_TRY(start_sidecar_core(paths.logs_dir, guard, *sidecar, sidecar_config->staged, inputs.sidecar_port,
                                   is_xray, &registry_));
      state::TovraSettings probe_settings = settings;
      probe_settings.ping_method = "http_get";
      const Result<std::uint64_t> probed = candidate_http_get_probe(
          probe_settings, inputs.sidecar_port, hop, clamped(settings.ping_timeout_ms, 5000, 12000), env_.check_endpoints);
      if (!probed) return fail(msg::candidate_failed(probed.error().message));
      if (guard.sidecar() == nullptr) return fail(std::string(msg::kCandidateSidecarMissing));
      TOVRA_ASSIGN(const std::optional<platform::ExitStatus> exited, guard.sidecar()->child().try_wait());
      if (exited) return fail(msg::candidate_exited(exited->text()));
    } else if (env_.probe_server) {
      state::TovraSettings probe_settings = settings;
      probe_settings.ping_method = "http_get";
      const Result<std::uint64_t> probed =
          env_.probe_server(server, probe_settings, clamped(settings.ping_timeout_ms, 5000, 15000));
      if (!probed) return fail(msg::candidate_failed(probed.error().message));
    } else {
      log::append_app_log(paths.logs_dir, std::string(msg::kSwitchCheckUnavailable));
    }
  }

  // From here on the old connection is gone, whatever happens next.
  state::RuntimeParts old = state.data.with([](state::AppStateData& d) { return state::take_runtime_parts(d); });
  const bool replaced = old.core_process || old.sidecar_process || old.awg_runtime;
  old.cleanup_stale_cores = true;
  const std::vector<std::int64_t> starting = guard.pids();
  teardown_keeping(state, std::move(old), starting);
  TOVRA_TRY(ensure_proxy_lease_cleared(state));
  TOVRA_TRY(staged.commit_all());
  if (replaced) state.shutdown.sleep_for(kAfterTeardownPause);
  step("old runtime down");

  if (chained && guard.sidecar() == nullptr) {
    TOVRA_TRY(start_sidecar_core(paths.logs_dir, guard, *sidecar, sidecar_config->target, inputs.sidecar_port,
                                 is_xray, &registry_));
  }
  if (run.proxy_mode) TOVRA_TRY(check_local_port_free(port));
  TOVRA_ASSIGN(CoreProcess core, start_sing_box_core(paths.logs_dir, sing_box, sing_box_config->target, &registry_));
  guard.set_core(std::move(core));
  step("core started");

  std::optional<state::WindowsProxyState> lease;
  if (run.proxy_mode) {
    TOVRA_TRY(wait_for_mixed_listener(guard.core()->child(), port, kListenerLimit, local_socks_credentials(settings)));
    step("listener open");
    const Result<std::uint64_t> checked = tunnel_http_get_probe(
        settings, port, clamped(settings.ping_timeout_ms, 5000, 15000), env_.check_endpoints);
    if (!checked) return fail(msg::local_proxy_failed(checked.error().message));
    step("https checked");
    TOVRA_ASSIGN(lease, set_windows_proxy_with_lease(proxy_, port, settings.bypass_lan, paths.proxy_lease_file));
    log::append_app_log(paths.logs_dir, std::string(msg::kProxyChecked));
    step("system proxy set");
  }
  if (health_check) {
    if (Status healthy = env_.post_start_health_check(kTunAlias, settings, std::nullopt); !healthy) {
      log::append_app_log(paths.logs_dir, msg::health_check_failed(healthy.error().message));
      return fail(msg::tunnel_unreachable(healthy.error().message));
    }
    log::append_app_log(paths.logs_dir, std::string(msg::kHealthCheckOk));
  }

  // Nothing can fail any more: the state learns of the new runtime.
  const std::uint64_t now = state::now_unix_ms();
  const RunningCores::Records records = running_.adopt(guard.commit(), now);
  {
    std::lock_guard lk(port_m_);
    committed_port_ = run.proxy_mode ? std::optional<std::uint16_t>(port) : std::nullopt;
  }
  state::StartedRuntime started;
  started.server_id = server.id;
  started.core_process = records.core;
  started.sidecar_process = records.sidecar;
  if (chained) started.sidecar_name = sidecar_name;
  started.proxy_lease = std::move(lease);
  started.running_connection_settings = state::connection_settings_json(settings);
  started.started_at_ms = now;
  state::ConnectionHistoryEntry entry;
  state.data.with([&](state::AppStateData& d) {
    state::commit_started_runtime(d, std::move(started));
    entry.upload_bytes = d.upload_bytes;
    entry.download_bytes = d.download_bytes;
  });
  entry.time = log::format_log_timestamp();
  entry.event = "connected";
  entry.server_id = server.id;
  entry.server_name = server.name;
  entry.mode = settings.connection_mode;
  entry.message = msg::started_message(sidecar_name);
  state::append_connection_history(state, std::move(entry));
  step("committed");
  return ok();
}

}  // namespace tovra::runtime
