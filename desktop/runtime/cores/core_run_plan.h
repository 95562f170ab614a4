#pragma once
// One way to run a server's cores, shared by the connection start and the
// configuration check: the plan (the engine's row, the loopback hop, the
// built files), the verified programs, and the step that stages the files
// and lets each core judge its own. The start stages beside the final files
// and moves them over once the old connection is gone; the check writes
// copies under names of its own and removes them when it is done.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/net/ip_address.h"
#include "common/result.h"
#include "desktop/coreconfig/chained_config.h"
#include "desktop/coreconfig/connection_files.h"
#include "desktop/coreconfig/engine_table.h"
#include "desktop/runtime/cores/core_programs.h"
#include "desktop/runtime/cores/staged_config.h"
#include "desktop/state/records/server.h"
#include "desktop/state/records/settings.h"
#include "platform/executable_file.h"
#include "platform/hidden_command.h"

namespace tovra::runtime {

// The programs of one run, opened and verified, held until their processes
// have started (which then hold them while they run).
struct VerifiedCores {
  VerifiedProgram sing_box;
  std::optional<VerifiedProgram> sidecar;
  const platform::ExecutableFile& of(coreconfig::Core core) const;
};

// Locates and verifies sing-box and the engine's sidecar. A sidecar with no
// file at its located path fails with "{name} core is not installed" when
// `name_missing_sidecar` (the start), else with its release check's text
// (the configuration check).
Result<VerifiedCores> verify_cores(const coreconfig::EngineFacts& engine, CoreLocators& locators,
                                   const CoreSearchRoots& roots, bool name_missing_sidecar);

struct CoreRunPlan {
  const coreconfig::EngineFacts* engine = nullptr;
  // The sidecar's loopback port and the hop's credentials (with a sidecar).
  coreconfig::ConnectionInputs inputs;
  coreconfig::ConnectionFiles files;
  // The core assets folder (core_assets_folder), where Xray finds its lists.
  std::filesystem::path assets_dir;
  // The built text of a core's configuration.
  const std::string& text_of(coreconfig::Core core) const;
  // For each of the sidecar's server names that SidecarPlan::look_up could
  // not resolve, the line that says so (the process rule alone keeps those
  // connections out of the tunnel).
  std::vector<std::string> unresolved_sidecar_hosts;
};

// Every address a host name has, as the system's resolver answers it (the
// one the sidecar asks). Error: why there is none.
using HostLookup = std::function<Result<std::vector<net::IpAddress>>(std::string_view host)>;

// How the run meets its sidecar.
struct SidecarPlan {
  // The verified sidecar program the run starts, whose copy's path goes into
  // sing-box's rules for the sidecar's own traffic; null: none known (a
  // check or a probe, which carries no traffic through sing-box).
  const platform::ExecutableFile* program = nullptr;
  // In TUN mode, the sidecar's server names (coreconfig::sidecar_server_hosts)
  // are looked up with this before the files are built, and their addresses
  // kept out of the tunnel's routes beside the process rule; none: not
  // looked up (a check or a probe).
  HostLookup look_up = {};
  // How long the start waits for those answers, all names together: a
  // provider's Xray document can name hundreds of servers, and a resolver
  // that does not answer must not hold the start. A name without an answer
  // by then is left to the process rule, as one that does not resolve.
  std::chrono::milliseconds look_up_limit = std::chrono::seconds(3);
};

// The addresses of the sidecar's server names, each once, in the names'
// order and each answer's own, asked with `look_up` a few at a time. An
// answer in the fake-IP ranges is dropped: a switch asks through the running
// tunnel of ours, and with fake DNS that answers an address the name does not
// have, which the new tunnel may give another name (and keep off the tunnel).
// The names that do not resolve within `limit` add their lines to
// `unresolved`: the first few one each, the rest counted in one.
std::vector<net::IpAddress> look_up_sidecar_servers(const coreconfig::SidecarHostSet& hosts, const HostLookup& look_up,
                                                    std::chrono::milliseconds limit,
                                                    std::vector<std::string>& unresolved);

// Picks the sidecar's port and fresh hop credentials when the engine has a
// sidecar, and a free port for sing-box's control API when the settings
// enable it, then builds the engine's files (with the bundled rule sets found
// from `roots`) for `checked`, the server as the caller read and checked it
// for `settings` (its tree goes into the files). `own_addresses`: the machine's own addresses, which the
// LAN listener's connections never reach (read_own_addresses; a run without
// that listener passes none). In TUN mode, with `sidecar.look_up`, the
// sidecar's server names are resolved for the tunnel's route exclusions
// (those that do not resolve are named in unresolved_sidecar_hosts and left
// to the process rule). `config_dir` and the core assets folder pass
// check_core_files_folder first; the plan holds the paths it returned
// (inputs.config_dir, assets_dir), which every later step uses.
Result<CoreRunPlan> plan_core_run(const state::TovraServer& server, state::CheckedServer checked,
                                  const state::TovraSettings& settings,
                                  const std::filesystem::path& config_dir, const CoreSearchRoots& roots,
                                  const Result<std::string>& clash_api_secret,
                                  std::vector<net::IpAddress> own_addresses, const SidecarPlan& sidecar = {});

// Where a run's files are written.
enum class Staging {
  // "<stem>.next.json" beside each final file, moved over it by commit_all.
  BesideFinalFiles,
  // "tovra-check-<program>-<uuid>.json", never moved.
  CheckCopies,
  // Only the file of the core a probe runs by itself (the sidecar's when the
  // engine has one, else sing-box's), under its final name in the probe's
  // own folder, never moved; Xray's logs at debug level, so a failed ping
  // can say what went wrong.
  ProbeCopy,
};

// The core a probe of this engine runs: its sidecar, else sing-box.
coreconfig::Core probed_core(const coreconfig::EngineFacts& engine);

// The staged files of one run; those not moved over their final files are
// removed when it is destroyed (the sidecar's first).
class StagedRun {
 public:
  StagedRun() = default;
  StagedRun(StagedRun&& other) noexcept : files_(std::exchange(other.files_, {})) {}
  StagedRun& operator=(StagedRun&& other) noexcept;
  StagedRun(const StagedRun&) = delete;
  StagedRun& operator=(const StagedRun&) = delete;
  ~StagedRun();

  // The staged file and the final one of a core of the run; null when the
  // run has no file for it.
  const StagedConfig* file(coreconfig::Core core) const;
  // Moves the staged files over their final ones, sing-box's first.
  Status commit_all();

 private:
  friend Result<StagedRun> stage_files(const CoreRunPlan&, Staging);
  void discard_uncommitted();
  struct Entry {
    coreconfig::Core core;
    StagedConfig config;
    bool committed = false;
  };
  std::vector<Entry> files_;
};

// Writes every file of the plan, owner-only, into the plan's folder
// (inputs.config_dir, the one plan_core_run checked).
Result<StagedRun> stage_files(const CoreRunPlan& plan, Staging staging);

// One core's judgement of its staged configuration.
struct CoreVerdict {
  coreconfig::Core core = coreconfig::Core::SingBox;
  bool accepted = false;
  // The check command's output (empty for a start-and-wait check).
  platform::CommandOutput output;
  // The file that was checked, as text.
  std::string checked_file;
};

// One core's check of one staged file. Error: the check could not run.
Result<CoreVerdict> check_staged_file(coreconfig::Core core, const platform::ExecutableFile& program,
                                      const StagedConfig& file, const CoreRunPlan& plan);

// Runs the checks in order on the staged files and stops at the first
// refusal. The verdicts of the cores that answered, the last one the
// refusal if there was one. Error: a check could not run at all (a start
// failure or a time-out, with the runner's text).
Result<std::vector<CoreVerdict>> check_staged(std::span<const coreconfig::Core> checks, const StagedRun& staged,
                                              const VerifiedCores& cores, const CoreRunPlan& plan);

}  // namespace tovra::runtime
