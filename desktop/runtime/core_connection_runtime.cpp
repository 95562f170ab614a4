/*
 * Reports whether the cores are in place, notices when a running one has ended, and puts back what
 * a connection changed on the system. core_status moves the records of a dead connection out of
 * the shared data into a RuntimeParts, so only one caller gets them. Those parts are what a
 * teardown consumes, either at once through teardown_runtime or later through hand_off_teardown
 * and its queue. Processes are asked and stopped without the data lock, so each later change to
 * the record first checks that it still applies.
 */
#include "desktop/runtime/core_connection_runtime.h"

#include <array>
#include <system_error>
#include <utility>

#include "desktop/coreconfig/engine_table.h"
#include "desktop/log/app_log.h"
#include "desktop/runtime/cores/core_run_log.h"
#include "desktop/runtime/messages.h"
#include "desktop/runtime/probes/fastest_fingerprint.h"
#include "desktop/runtime/probes/fastest_measurement.h"
#include "desktop/runtime/probes/system_server_prober.h"
#include "desktop/runtime/proxy/proxy_restore.h"
#include "desktop/state/records/engine_choice.h"
#include "desktop/state/store/durable.h"
#include "platform/platform.h"
#include "platform/process_mode.h"

namespace tovra::runtime {

namespace {

// A core that ends this soon after its start ends the wish to stay
// connected: a reconnect would most likely fail the same way.
constexpr std::uint64_t kEarlyStopMs = 10'000;

// A missing start time counts as early, and so does a clock that went back; the second test also
// keeps the unsigned subtraction from wrapping. Connected at 50,000, a stop seen at 59,999 is
// early (9,999 ms) and one at 60,000 is not.
bool stopped_early(const state::AppStateData& d, std::uint64_t now) {
  return !d.connected_at_ms || now < *d.connected_at_ms || now - *d.connected_at_ms < kEarlyStopMs;
}

// Call it with the data lock held, after stopped_early and after any use of sidecar_name, since it
// resets what both read. The process records and the proxy lease are left alone; the caller has to
// move those out itself.
void clear_identities(state::AppStateData& d) {
  d.active_server_id.reset();
  d.running_connection_settings.reset();
  d.sidecar_name.reset();
  d.control_api.reset();
  d.connected_at_ms.reset();
  d.connecting = false;
}

}  // namespace

// There is no default case, so a compiler can warn when a new step has no text. The return after
// the switch answers for a value outside the enum.
std::string_view teardown_step_name(TeardownStep step) {
  switch (step) {
    case TeardownStep::RestoreProxy: return "restore the system proxy";
    case TeardownStep::StopCores: return "stop the cores";
    case TeardownStep::StopTunnel: return "stop the tunnel";
  }
  return "unknown step";
}

// `environment` is moved into env_, so the later members read env_ instead. This relies on env_
// being declared before locators_ and probes_ in the class, because members are initialised in
// declaration order.
CoreConnectionRuntime::CoreConnectionRuntime(platform::SystemProxy& proxy, platform::NetworkInterfaces& interfaces,
                                             Result<std::string> clash_api_secret, ConnectionEnvironment environment)
    : proxy_(proxy),
      interfaces_(interfaces),
      clash_api_secret_(std::move(clash_api_secret)),
      env_(std::move(environment)),
      locators_(env_.programs),
      probes_(env_.probes ? env_.probes : std::make_shared<SystemStartProbes>(env_.check_endpoints, nullptr)) {}

CoreConnectionRuntime::~CoreConnectionRuntime() = default;

CoreSearchRoots CoreConnectionRuntime::roots(const state::TovraAppState& state) const {
  return {env_.resource_dir, state.paths.core_dir,
          env_.executable ? env_.executable : platform::current_executable_path(), state.paths.elevated_files_dir};
}

// The result carries the addresses of this runtime's locators and physical path, so it must not be
// used after the runtime is gone.
ProbeCores CoreConnectionRuntime::probe_cores(const state::TovraAppState& state) {
  return ProbeCores{&locators_, roots(state), state.paths.config_dir, env_.check_endpoints, &physical_path_};
}

std::filesystem::path CoreConnectionRuntime::locate_sing_box(state::AppHandle&, state::TovraAppState& state) {
  // Only shown: a present file that failed its check is not hashed again
  // until it changes.
  return locators_.sing_box().locate_for_display(roots(state));
}

// `found` lists what is present whatever the selection is, while selected_missing names at most
// one program: the first one the selected server lacks.
state::CoreReadiness CoreConnectionRuntime::core_readiness(state::AppHandle&, state::TovraAppState& state,
                                                          const state::TovraServer* selected) {
  const CoreSearchRoots where = roots(state);
  const auto found_at = [](const std::filesystem::path& path) {
    // With an error code the check does not throw: a path that is empty or cannot be read counts
    // as not found.
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
  };
  state::CoreReadiness readiness;
  // Only shown, like the sing-box path: a present file that failed its
  // check is not hashed again until it changes.
  std::array<bool, coreconfig::kCoreCount> core_found{};
  for (const coreconfig::CoreFacts& facts : coreconfig::engine_rows::kCores) {
    const bool found = found_at(locators_.of(facts.core).locate_for_display(where));
    // The enum value is the index, so each core's value must stay below kCoreCount.
    core_found[static_cast<std::size_t>(facts.core)] = found;
    if (found) readiness.found.emplace_back(facts.display_name);
  }
  const bool helper_found = found_at(locators_.awg_service().locate_for_display(where));
  if (helper_found) readiness.found.emplace_back(coreconfig::kAwgHelper.display_name);
  if (!selected) return readiness;

  const auto has = [&](coreconfig::Core core) { return core_found[static_cast<std::size_t>(core)]; };
  // The cheap questions first: which engine a server takes is asked of its
  // parsed `raw` (a provider's whole document) only when a sidecar is missing.
  if (state::is_awg_engine_server(*selected)) {
    if (!helper_found) readiness.selected_missing = std::string(coreconfig::kAwgHelper.display_name);
    return readiness;
  }
  // Asked before the sidecar, so when both are missing it is sing-box that gets named.
  if (!has(coreconfig::Core::SingBox)) {
    readiness.selected_missing = std::string(coreconfig::core_facts(coreconfig::Core::SingBox).display_name);
    return readiness;
  }
  // With both sidecars present no engine can lack one, so the server need not be parsed.
  if (has(coreconfig::Core::Xray) && has(coreconfig::Core::Hysteria)) return readiness;
  const coreconfig::EngineFacts& engine = coreconfig::engine_facts(engine_of(*selected));
  if (engine.sidecar && !has(*engine.sidecar)) {
    readiness.selected_missing = std::string(coreconfig::core_facts(*engine.sidecar).display_name);
  }
  return readiness;
}

// Keeps one answer, keyed by the whole server record, so an edited server no longer matches and is
// parsed again. Parsing runs outside the lock: two threads may both parse, and the later one's
// entry stays, but each returns the engine of its own server.
state::ConnectionEngine CoreConnectionRuntime::engine_of(const state::TovraServer& server) {
  {
    std::lock_guard lk(engine_m_);
    if (engine_seen_ && engine_seen_->first == server) return engine_seen_->second;
  }
  const state::ConnectionEngine engine = state::parse_server(server).engine;
  std::lock_guard lk(engine_m_);
  engine_seen_.emplace(server, engine);
  return engine;
}

// Returns empty parts while nothing has ended. Otherwise the parts hold everything the dead
// connection owned, and the state no longer does, so dropping them would leave the proxy and the
// remaining core as they are.
state::RuntimeParts CoreConnectionRuntime::core_status(state::TovraAppState& state) {
  struct Seen {
    std::optional<state::ChildProcessRecord> core;
    std::optional<state::ChildProcessRecord> sidecar;
  };
  state::RuntimeParts parts;
  // A tunnel record handed over here ends the call; the cores are not asked this time.
  awg_status(state, parts);
  if (parts.awg_runtime) return parts;
  const Seen seen = state.data.with([](const state::AppStateData& d) { return Seen{d.core_process, d.sidecar_process}; });
  const std::uint64_t now = state.now_ms();

  // The processes are asked without the data lock; the record is changed
  // only when it still names them, so a teardown or a start meanwhile wins.
  if (seen.sidecar) {
    // The sidecar is asked first, and its end takes the sing-box core and the lease along. If both
    // have ended, the error names the sidecar.
    if (const std::optional<platform::ExitStatus> status = running_.exited(*seen.sidecar)) {
      state.data.with([&](state::AppStateData& d) {
        if (d.sidecar_process != seen.sidecar) return;
        const std::string name = d.sidecar_name.value_or("sidecar");
        // The exited sidecar goes too, so its handles are released.
        parts.sidecar_process = std::exchange(d.sidecar_process, std::nullopt);
        parts.core_process = std::exchange(d.core_process, std::nullopt);
        parts.proxy_lease = std::exchange(d.proxy_lease, std::nullopt);
        // Has to come before clear_identities, which resets the connect time it reads.
        if (stopped_early(d, now)) d.wants_connection = false;
        clear_identities(d);
        d.core_stopped_at_ms = now;
        d.last_error = msg::sidecar_stopped(name, status->text());
      });
      return parts;
    }
  }
  if (seen.core) {
    if (const std::optional<platform::ExitStatus> status = running_.exited(*seen.core)) {
      // Read before the lock: the tail waits briefly for the last output.
      const std::string tail = running_.error_tail(*seen.core);
      state.data.with([&](state::AppStateData& d) {
        if (d.core_process != seen.core) return;
        // The early stop is only one input here: the report made from status, output tail and
        // timing decides whether the wish to stay connected ends.
        const CoreStopReport report = describe_sing_box_stop(*status, tail, stopped_early(d, now));
        parts.core_process = std::exchange(d.core_process, std::nullopt);
        parts.sidecar_process = std::exchange(d.sidecar_process, std::nullopt);
        parts.proxy_lease = std::exchange(d.proxy_lease, std::nullopt);
        if (report.ends_wanted_connection) d.wants_connection = false;
        clear_identities(d);
        d.core_stopped_at_ms = now;
        d.last_error = report.last_error;
      });
    }
  }
  return parts;
}

// The proxy goes back first, while the cores still listen, so the system is not left pointing at a
// closed local port. A failed step does not stop the next ones: after a failed restore the cores
// and the tunnel are still stopped.
void CoreConnectionRuntime::teardown_keeping(state::TovraAppState& state, state::RuntimeParts parts,
                                             std::span<const std::int64_t> keep) {
  if (parts.proxy_lease) {
    if (Status restored = restore_windows_proxy(proxy_, *parts.proxy_lease, state.paths.proxy_lease_file); !restored) {
      log_teardown_failure(state, TeardownStep::RestoreProxy, restored.error());
      // The lease returns only to an empty slot, so that of a connection made meanwhile is not
      // overwritten.
      state.data.with([&](state::AppStateData& d) {
        d.last_error = msg::proxy_restore_failed(restored.error().message);
        // The values stay known, so a later teardown can still put them back.
        if (!d.proxy_lease) d.proxy_lease = parts.proxy_lease;
      });
    }
  }
  if (platform::is_safe_ui_qa()) parts.cleanup_stale_cores = false;
  // Copied before `parts` goes to stop_runtime_cores, so the comparison below does not depend on
  // what that call leaves in it.
  const std::optional<state::ChildProcessRecord> torn_down = parts.core_process;
  stop_runtime_cores(running_, registry_, parts, keep);
  {
    // A handed-off teardown of an older record can end after the new cores
    // were adopted: only the committed record's own teardown forgets the
    // port, or a later start on it would be refused as taken.
    std::lock_guard lk(port_m_);
    if (torn_down && committed_core_ && *torn_down == *committed_core_) {
      committed_port_.reset();
      committed_core_.reset();
    }
  }
  if (parts.awg_runtime) stop_awg_runtime(state, *parts.awg_runtime);
}

void CoreConnectionRuntime::log_teardown_failure(const state::TovraAppState& state, TeardownStep step,
                                                 const Error& error) {
  log::append_app_log(state.paths.logs_dir,
                      msg::step_failed_log(msg::kConnectionTeardown, teardown_step_name(step), error.message));
}

void CoreConnectionRuntime::teardown_runtime(state::TovraAppState& state, state::RuntimeParts parts) {
  teardown_keeping(state, std::move(parts), {});
}

// The parts are queued before the task is submitted, so a start that settles the queue itself
// finds them even if the pool has not got to the task. The task holds `this` and `state` by
// reference; both must outlive it.
void CoreConnectionRuntime::hand_off_teardown(state::AppHandle& app, state::TovraAppState& state,
                                              state::RuntimeParts parts) {
  {
    std::lock_guard lk(queue_m_);
    handed_off_.push_back(std::move(parts));
  }
  app.pool.submit([this, &state] { settle_handed_off(state); });
}

// Runs the oldest teardown first. settle_m_ stays held throughout, while queue_m_ covers only the
// pop, so new parts can be queued during a slow teardown. With two hand-offs, the first task may
// run both and the second then finds the queue empty. A caller must not already hold settle_m_,
// which is not recursive.
void CoreConnectionRuntime::settle_handed_off(state::TovraAppState& state) {
  std::lock_guard settling(settle_m_);
  for (;;) {
    std::optional<state::RuntimeParts> next;
    {
      std::lock_guard lk(queue_m_);
      if (handed_off_.empty()) return;
      next = std::move(handed_off_.front());
      handed_off_.pop_front();
    }
    teardown_runtime(state, std::move(*next));
  }
}

void CoreConnectionRuntime::refresh_fastest_cache_key(state::AppHandle& app, state::TovraAppState& state) {
  // The `runtime::` is needed: without it the call would find this member again and recurse
  // without end.
  runtime::refresh_fastest_cache_key(app, state);
}

std::uint64_t CoreConnectionRuntime::fastest_fingerprint(const std::vector<state::TovraServer>& servers,
                                                         const state::TovraSettings& settings) {
  return runtime::fastest_fingerprint(servers, settings, env_.check_endpoints);
}

std::shared_ptr<const state::ServerProber> CoreConnectionRuntime::server_prober(state::AppHandle&,
                                                                               state::TovraAppState& state) {
  // A prober given by the environment wins. Otherwise each call makes a new one from probe_cores,
  // which points into this runtime.
  if (env_.server_prober) return env_.server_prober;
  return make_system_server_prober(probe_cores(state));
}

}  // namespace tovra::runtime
