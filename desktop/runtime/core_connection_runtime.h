#pragma once
// The connection runtime of the program: starts one server's connection on
// the verified cores (sing-box, with an Xray or Hysteria 2 sidecar where the
// server needs one), proves it carries traffic before the system proxy is
// pointed at it, commits it into the data record, watches its cores, and
// takes it down again (the proxy back from its lease, the cores stopped).

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/net/ip_address.h"
#include "common/result.h"
#include "desktop/runtime/cores/awg_helper_runs.h"
#include "desktop/runtime/cores/check_verdicts.h"
#include "desktop/runtime/cores/core_assets.h"
#include "desktop/runtime/cores/core_programs.h"
#include "desktop/runtime/cores/core_registry.h"
#include "desktop/runtime/cores/running_cores.h"
#include "desktop/runtime/probes/connection_checks.h"
#include "desktop/runtime/probes/local_proxy_check.h"
#include "desktop/runtime/probes/server_probe.h"
#include "desktop/runtime/probes/start_probes.h"
#include "desktop/state/ports/app_handle.h"
#include "desktop/state/ports/connection_runtime.h"
#include "desktop/state/store/app_state.h"
#include "platform/network_interfaces.h"
#include "platform/system_proxy.h"

namespace tovra::runtime {

// The steps of a teardown, in their order: the system proxy back from its
// lease, the cores stopped (which never fails), the AmneziaWG service
// stopped and deleted.
enum class TeardownStep { RestoreProxy, StopCores, StopTunnel };
// "restore the system proxy", ...: the step in the log.
std::string_view teardown_step_name(TeardownStep step);

// Told of each step of a start as it ends, so a benchmark can time the
// steps; the program has none.
class StartObserver {
 public:
  virtual ~StartObserver() = default;
  virtual void step_done(state::StartStep step) = 0;
};

// What the runtime uses besides the system proxy and the interfaces. The
// program takes the defaults; tests give local check targets, a trusted test
// root, probes and cores of their own.
struct ConnectionEnvironment {
  // The programs the runtime's locators accept; this build's pinned ones.
  CorePrograms programs;
  // Searched before the data folder's `core` (the shell's resource folder)
  // and after it (the running program's path and the folders above it).
  std::optional<std::filesystem::path> resource_dir;
  std::optional<std::filesystem::path> executable;
  // Where the HTTP checks through the local proxy go (the fastest-cache key
  // names them too).
  CheckEndpoints check_endpoints;
  // Where the tunnel's health checks go (the start's, when the probes are
  // the system's, and the health command's).
  ProbeTargets health_targets = ProbeTargets::built_in();
  // The probes of a start; none: the system's on check_endpoints, without a
  // tunnel health check (a TUN start with health checks on is then refused).
  std::shared_ptr<StartProbes> probes;
  // The probe of the pings and the fastest measurement; none: the system's
  // (temporary cores, the physical network path).
  std::shared_ptr<const state::ServerProber> server_prober;
  StartObserver* observer = nullptr;
  // Where the address check asks.
  IpEchoTargets ip_echo = {};
  // Where the lists a provider's Xray rules read come from (the program's
  // downloader); none: such a configuration is refused, naming the file.
  std::shared_ptr<CoreAssetSource> core_assets;
};

class CoreConnectionRuntime final : public state::ConnectionRuntime {
 public:
  // `proxy` and `interfaces` must outlive the runtime. `clash_api_secret`:
  // the process's control API secret, or why it could not be made.
  CoreConnectionRuntime(platform::SystemProxy& proxy, platform::NetworkInterfaces& interfaces,
                        Result<std::string> clash_api_secret, ConnectionEnvironment environment = {});
  ~CoreConnectionRuntime() override;
  CoreConnectionRuntime(const CoreConnectionRuntime&) = delete;
  CoreConnectionRuntime& operator=(const CoreConnectionRuntime&) = delete;

  state::RuntimeParts core_status(state::TovraAppState& state) override;
  void teardown_runtime(state::TovraAppState& state, state::RuntimeParts parts) override;
  void hand_off_teardown(state::AppHandle& app, state::TovraAppState& state, state::RuntimeParts parts) override;
  std::filesystem::path locate_sing_box(state::AppHandle& app, state::TovraAppState& state) override;
  state::CoreReadiness core_readiness(state::AppHandle& app, state::TovraAppState& state,
                                      const state::TovraServer* selected) override;
  state::StartResult start_connection_runtime(state::AppHandle& app, state::TovraAppState& state,
                                              const state::TovraServer& server,
                                              const state::TovraSettings& settings) override;
  void refresh_fastest_cache_key(state::AppHandle& app, state::TovraAppState& state) override;
  std::uint64_t fastest_fingerprint(const std::vector<state::TovraServer>& servers,
                                    const state::TovraSettings& settings) override;
  std::shared_ptr<const state::ServerProber> server_prober(state::AppHandle& app, state::TovraAppState& state) override;

  // The cores this runtime started and has not seen end.
  CoreRegistry& registry() { return registry_; }
  // This runtime's core locators, for whatever else runs its cores (the
  // configuration check) and for the sing-box copy at start-up.
  CoreLocators& locators() { return locators_; }
  CoreSearchRoots roots(const state::TovraAppState& state) const;
  // What the server probes use: the throw-away cores run from these
  // locators and roots, the config folder, the runtime's check endpoints;
  // the light methods go through this runtime's physical path.
  ProbeCores probe_cores(const state::TovraAppState& state);
  const ConnectionEnvironment& environment() const { return env_; }
  platform::NetworkInterfaces& interfaces() { return interfaces_; }
  const Result<std::string>& clash_api_secret() const { return clash_api_secret_; }
  // Runs the teardowns handed off and not yet run, on the calling thread;
  // returns once none is left or running.
  void settle_handed_off(state::TovraAppState& state);
  // A tunnel service of an earlier run that the state does not hold (the
  // program ended without its teardown): when the helper reports it
  // running, it is removed when the process may do so, and the log says it;
  // otherwise fails with why it stays (the start-up stores that text as the
  // last error, so a live tunnel is never shown as disconnected).
  Status settle_leftover_awg_service(state::TovraAppState& state);
  // Its first half: whether such a tunnel shows (its service runs or its
  // interface is up), and the checked helper that removes it, or why it
  // stays. Where the process may stop services the helper comes also when
  // nothing shows: a service killed outright shows neither, but may have
  // left what its teardown removes (a full tunnel's rules).
  struct LeftoverAwg {
    bool shows = false;
    std::optional<AwgHelper> helper;  // none: nothing to stop
  };
  Result<LeftoverAwg> find_leftover_awg_service(state::TovraAppState& state);
  // Its second half: the helper's stop, which removes that and finds
  // nothing to do otherwise. Logged only for a tunnel that showed.
  Status remove_leftover_awg_service(state::TovraAppState& state, const LeftoverAwg& found);

 private:
  struct StartRun;
  struct NamedStep;
  state::StartResult run_steps(state::TovraAppState& state, StartRun& run, std::span<const NamedStep> steps);
  // What a start that ends before its commit changed on the system goes
  // back through the teardown a disconnect runs: the system proxy from its
  // lease, and the tunnel service it installed.
  void undo_uncommitted(state::TovraAppState& state, StartRun& run);
  // The AmneziaWG road after the common checks (awg_connection_start.cpp).
  static std::span<const NamedStep> awg_steps();
  // The helper located and checked, and held (helper_m_): the helper's
  // later runs check its file again, and while it is the file that copy was
  // made from they start the copy without hashing it again. A helper others
  // could swap fails with the text that says where it must be instead.
  Result<AwgHelper> verified_awg_helper(state::TovraAppState& state);
  state::StartResult awg_verify_helper(state::TovraAppState& state, StartRun& run);
  state::StartResult awg_validate(state::TovraAppState& state, StartRun& run);
  state::StartResult awg_install(state::TovraAppState& state, StartRun& run);
  state::StartResult awg_prove(state::TovraAppState& state, StartRun& run);
  state::StartResult awg_commit(state::TovraAppState& state, StartRun& run);
  // The AmneziaWG part of core_status: the service asked at most every 2 s;
  // the second failed answer in a row hands the record to the teardown.
  void awg_status(state::TovraAppState& state, state::RuntimeParts& parts);
  // The service of a torn-down record stopped and deleted; when that fails
  // the record goes back into the state, so the live tunnel is not
  // forgotten.
  void stop_awg_runtime(state::TovraAppState& state, const state::AwgRuntimeRecord& record);
  // The log line of a teardown step that failed.
  static void log_teardown_failure(const state::TovraAppState& state, TeardownStep step, const Error& error);
  // The teardown with the ids of a start in progress kept from the clean-up.
  void teardown_keeping(state::TovraAppState& state, state::RuntimeParts parts, std::span<const std::int64_t> keep);
  // The steps of a start, in order (StartStep).
  state::StartResult check_settings(state::TovraAppState& state, StartRun& run);
  state::StartResult verify_start_cores(state::TovraAppState& state, StartRun& run);
  state::StartResult stage_and_check(state::TovraAppState& state, StartRun& run);
  // The cores of the engine's start checks that must judge before the
  // start goes on, with the keys their acceptance is kept under: not those
  // that accepted the same configuration before, nor sing-box where it
  // judges in the run that serves (run.judged_in_run).
  std::vector<coreconfig::Core> checks_to_run(StartRun& run, std::vector<std::string>& keys);
  // A core that judged its configuration in its run has proved it accepted.
  void core_accepted(StartRun& run);
  state::StartResult switch_check(state::TovraAppState& state, StartRun& run);
  state::StartResult replace_runtime(state::TovraAppState& state, StartRun& run);
  state::StartResult prove_and_lease(state::TovraAppState& state, StartRun& run);
  state::StartResult commit(state::TovraAppState& state, StartRun& run);

  platform::SystemProxy& proxy_;
  platform::NetworkInterfaces& interfaces_;
  const Result<std::string> clash_api_secret_;
  const ConnectionEnvironment env_;
  CoreLocators locators_;
  // The adapter and DNS answers the pings found, kept from one sweep to the next.
  PhysicalPath physical_path_;
  const std::shared_ptr<StartProbes> probes_;
  CoreRegistry registry_;
  RunningCores running_;
  // The configurations the cores accepted at earlier starts of this run.
  CheckVerdicts verdicts_;

  // The mixed port of the committed connection (proxy mode), so a start can
  // tell before the teardown whether its port is taken by someone else.
  std::mutex port_m_;
  std::optional<std::uint16_t> committed_port_;
  // The core record the committed port belongs to: only its own teardown
  // forgets the port.
  std::optional<state::ChildProcessRecord> committed_core_;

  // The engine of the server the last readiness asked about, so the
  // snapshots that follow need not parse its `raw` again.
  state::ConnectionEngine engine_of(const state::TovraServer& server);
  std::mutex engine_m_;
  std::optional<std::pair<state::TovraServer, state::ConnectionEngine>> engine_seen_;

  // The helper's last verified bytes (its sealed copy on Linux).
  std::mutex helper_m_;
  VerifiedProgram held_helper_;

  // Handed-off teardowns: queued under queue_m_, run under settle_m_ (held
  // for the whole run, so a start that settles waits for one in progress).
  std::mutex queue_m_;
  std::deque<state::RuntimeParts> handed_off_;
  std::mutex settle_m_;
};

// At start-up: find_leftover_awg_service, its failure stored as the last
// error (and logged), so the first snapshot says that a tunnel still runs;
// remove_leftover_awg_service as an operation of its own on the pool (its
// failure stored and pushed the same way), so the start-up's work, which
// the first commands wait for, never waits for the helper's stop.
void settle_leftover_awg_service_at_startup(state::AppHandle& app, CoreConnectionRuntime& runtime,
                                            state::TovraAppState& state);

}  // namespace tovra::runtime
