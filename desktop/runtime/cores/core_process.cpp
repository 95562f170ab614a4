/*
 * Starts a core from its verified file, keeps it as a movable CoreProcess and ends it with a grace
 * period followed by a kill. A launch description is built from the engine table,
 * start_core_process turns it into a child with two piped streams, and two detached pumps copy
 * those into the logs. The CoreProcess owns the child, a share of the verified program and the
 * switch that silences the pumps. A starting connection parks its cores in CoreProcessGuard, which
 * stops them unless commit() takes them out first.
 */
#include "desktop/runtime/cores/core_process.h"

#include <array>
#include <system_error>
#include <utility>

#include "common/text/path_text.h"
#include "desktop/log/app_log.h"
#include "desktop/runtime/cores/core_assets.h"
#include "desktop/runtime/cores/core_readiness.h"
#include "desktop/runtime/cores/core_run_log.h"
#include "desktop/runtime/messages.h"
#include "platform/platform.h"

namespace tovra::runtime {

namespace {

using namespace std::chrono_literals;

// A caller's fault, never a user's: a start given no program.
constexpr std::string_view kNoProgram = "no verified program to start";

}  // namespace

CoreProcess::CoreProcess(platform::ChildProcess child, VerifiedProgram program, std::string name, RunLog err_log,
                         RunLog out_log, std::shared_ptr<PumpControl> pumps, CoreRegistry* registry)
    : child_(std::move(child)),
      program_(std::move(program)),
      name_(std::move(name)),
      err_log_(std::move(err_log.file)),
      err_log_start_(err_log.start),
      out_log_(std::move(out_log)),
      pumps_(std::move(pumps)),
      registry_(registry) {
  // Kept apart from the child, so pid() still answers and the registry entry can be named once
  // child_ has been reset.
  pid_ = child_->pid();
}

// A moved-from std::optional stays engaged, so child_ is exchanged for nullopt: that empty child_
// is what makes stop() in the source's destructor do nothing.
CoreProcess::CoreProcess(CoreProcess&& other) noexcept
    : child_(std::exchange(other.child_, std::nullopt)),
      program_(std::move(other.program_)),
      pid_(other.pid_),
      name_(std::move(other.name_)),
      err_log_(std::move(other.err_log_)),
      err_log_start_(other.err_log_start_),
      out_log_(std::move(other.out_log_)),
      pumps_(std::move(other.pumps_)),
      registry_(std::exchange(other.registry_, nullptr)) {}

CoreProcess& CoreProcess::operator=(CoreProcess&& other) noexcept {
  if (this != &other) {
    // Must come before any member is overwritten: stop() needs the old child, pumps, pid and
    // registry together to end the core held so far.
    stop();
    child_ = std::exchange(other.child_, std::nullopt);
    program_ = std::move(other.program_);
    pid_ = other.pid_;
    name_ = std::move(other.name_);
    err_log_ = std::move(other.err_log_);
    err_log_start_ = other.err_log_start_;
    out_log_ = std::move(other.out_log_);
    pumps_ = std::move(other.pumps_);
    registry_ = std::exchange(other.registry_, nullptr);
  }
  return *this;
}

CoreProcess::~CoreProcess() { stop(); }

void CoreProcess::stop() {
  // Empty after a move or an earlier stop, which makes a repeated stop harmless, such as the
  // destructor running after stop_core_process.
  if (!child_) return;
  // Asked first, a TUN core removes its routing rules on the way out; a
  // killed one leaves them, and they break the next TUN start. What is left
  // after the grace (the core's own children included) is killed.
  if (child_->ask_to_end()) (void)child_->wait_for(kCoreEndGrace);
  child_->kill_tree();
  // Switched off only after the kill, so what the core writes during its grace period can still
  // reach the logs.
  if (pumps_) pumps_->switch_off();
  // Only a root seen to end leaves the registry; one that survived the kill
  // stays there for the stale-core clean-up.
  auto status = child_->try_wait();
  if (registry_ != nullptr && status && *status) registry_->remove(pid_);
  child_.reset();
  // The last core of a program to end lets its copy go; the next start
  // verifies the file again.
  program_.reset();
}

// Reads the log file, not the pipe: after an exit, the last lines are sure to be there only once
// wait_output_drained has returned true.
std::string CoreProcess::error_tail() const {
  auto tail = read_run_tail(err_log_, err_log_start_);
  return tail ? std::move(*tail) : std::string();
}

std::string CoreProcess::output_tail() const {
  auto tail = read_run_tail(out_log_.file, out_log_.start);
  return tail ? std::move(*tail) : std::string();
}

Result<CoreProcess> start_core_process(const CoreLaunch& launch, const VerifiedProgram& verified,
                                       CoreRegistry* registry) {
  if (!verified) return fail(std::string(kNoProgram));
  std::error_code ec;
  // A failure here does not end the start; the core can run without its logs, since the pumps drop
  // what they cannot write.
  std::filesystem::create_directories(launch.logs_dir, ec);
  const std::filesystem::path err_log = launch.logs_dir / launch.err_log;
  // Both starts are taken before a pump exists. Taken later, they could lie past this run's first
  // bytes, and the tails would miss them.
  const std::uint64_t run_start = core_log_run_start(err_log);
  const std::filesystem::path out_log = launch.logs_dir / launch.out_log;
  const std::uint64_t out_start = core_log_run_start(out_log);

  platform::ProcessCommand command;
  command.program = verified->path();
  command.args = launch.args;
  command.working_dir = launch.working_dir;
  command.environment = launch.environment;
  command.out = platform::OutputTarget::pipe();
  command.err = platform::OutputTarget::pipe();
  // A crash of this program lets sing-box take its TUN routes and policy
  // rules away, as a stop does.
  command.ask_to_end_on_parent_death = true;
  command.network_admin = launch.network_admin;
  TOVRA_ASSIGN(platform::ChildProcess child, platform::start_process(command, *verified));
  // Entered only once the start has succeeded. No later step returns an error, so the entry passes
  // to the CoreProcess that removes it.
  if (registry != nullptr) registry->add(child.pid(), *verified);

  // One control for both pumps, so a single switch_off silences both streams. It is shared because
  // the detached threads may outlive the CoreProcess.
  auto pumps = std::make_shared<PumpControl>();
  pump_child_output(out_log, child.take_stdout(), pumps);
  pump_child_output(err_log, child.take_stderr(), pumps);
  log::append_app_log(launch.logs_dir, msg::core_process_started(launch.name, child.pid()));
  log::append_app_log(launch.logs_dir, msg::core_runs_from(launch.name, verified->form()));
  return CoreProcess(std::move(child), verified, launch.name, {err_log, run_start}, {out_log, out_start},
                     std::move(pumps), registry);
}

// Taking the core by value leaves the caller's object empty, so its own destructor has nothing
// left to stop.
void stop_core_process(CoreProcess core) { core.stop(); }

namespace {

// A connection core's launch from its row of the engine table.
Result<CoreLaunch> connection_launch(coreconfig::Core core, const std::filesystem::path& logs_dir,
                                     const VerifiedProgram& verified, const std::filesystem::path& config,
                                     const std::filesystem::path& assets_dir = {}) {
  // Checked here too, because the program's path is read below, before start_core_process makes
  // its own check.
  if (!verified) return fail(std::string(kNoProgram));
  const coreconfig::CoreFacts& facts = coreconfig::core_facts(core);
  CoreLaunch launch;
  launch.name = std::string(facts.display_name);
  TOVRA_ASSIGN(const std::string config_text, text::path_text(config));
  launch.args.assign(facts.run_args.begin(), facts.run_args.end());
  // The configuration goes last, as the value of the flag that ends the row's arguments: "run",
  // "-c" becomes "run", "-c", then the path.
  launch.args.push_back(config_text);
  if (facts.run_in_program_folder) {
    // A bare file name has no parent folder; working_dir then stays unset instead of becoming an
    // empty path.
    if (const auto folder = verified->path().parent_path(); !folder.empty()) launch.working_dir = folder;
  }
  launch.logs_dir = logs_dir;
  launch.out_log = std::string(facts.out_log);
  launch.err_log = std::string(facts.err_log);
  launch.environment = core_process_variables(core, assets_dir);
  return launch;
}

}  // namespace

Result<CoreProcess> start_sing_box_core(const std::filesystem::path& logs_dir, const VerifiedProgram& verified,
                                        const std::filesystem::path& config, CoreRegistry* registry, bool makes_tun) {
  TOVRA_ASSIGN(CoreLaunch launch, connection_launch(coreconfig::Core::SingBox, logs_dir, verified, config));
  // The only place that sets this flag; a sidecar's launch keeps the default, false.
  launch.network_admin = makes_tun;
  return start_core_process(launch, verified, registry);
}

// The order is spelled out because members are destroyed in reverse, which would end the sidecar
// first. The stops run one after the other, so the two grace periods can add up to 4 seconds (2000
// ms each).
CoreProcessGuard::~CoreProcessGuard() {
  if (core_) stop_core_process(std::move(*core_));
  if (sidecar_) stop_core_process(std::move(*sidecar_));
}

// Emplacing over a core already held destroys that one, which stops it.
void CoreProcessGuard::set_core(CoreProcess core) { core_.emplace(std::move(core)); }
void CoreProcessGuard::set_sidecar(CoreProcess sidecar) { sidecar_.emplace(std::move(sidecar)); }

std::vector<std::int64_t> CoreProcessGuard::pids() const {
  std::vector<std::int64_t> out;
  if (core_) out.push_back(core_->pid());
  if (sidecar_) out.push_back(sidecar_->pid());
  return out;
}

CoreProcessGuard::Committed CoreProcessGuard::commit() {
  Committed out;
  // Exchanged, not just moved: a moved-from optional stays engaged, and core() would then return a
  // CoreProcess without a child.
  out.core = std::exchange(core_, std::nullopt);
  out.sidecar = std::exchange(sidecar_, std::nullopt);
  return out;
}

Result<coreconfig::LoopbackSocksAuth> fresh_hop_auth() {
  std::array<std::uint8_t, coreconfig::kLoopbackSocksAuthBytes> random{};
  // A failed random source ends the call here, so the zero-filled array never becomes credentials.
  TOVRA_TRY(platform::random_bytes(random));
  return coreconfig::loopback_socks_auth_from_bytes(random);
}

Status start_sidecar_core(const std::filesystem::path& logs_dir, CoreProcessGuard& guard,
                          const VerifiedProgram& verified, const std::filesystem::path& config,
                          std::uint16_t port, coreconfig::Core sidecar, CoreRegistry* registry,
                          const std::filesystem::path& assets_dir) {
  TOVRA_ASSIGN(const CoreLaunch launch, connection_launch(sidecar, logs_dir, verified, config, assets_dir));
  TOVRA_ASSIGN(CoreProcess started, start_core_process(launch, verified, registry));
  // Handed over before the wait, so a sidecar that never gets ready is still owned: the caller can
  // read its log tails through the guard, whose destruction stops it.
  guard.set_sidecar(std::move(started));
  const std::chrono::milliseconds limit = coreconfig::core_facts(sidecar).ready_wait;
  // The port is not passed to the sidecar, only waited on, so it must be the one its configuration
  // listens on.
  if (auto ready = wait_for_ping_proxy(port, limit, &guard.sidecar()->child()); !ready) {
    return fail(msg::sidecar_did_not_start(launch.name, ready.error().message));
  }
  return {};
}

}  // namespace tovra::runtime
