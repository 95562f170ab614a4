#pragma once
// The processes of the committed connection. The data record names its cores
// by record (id, program, start time); the processes themselves live here,
// so that a teardown can stop the very processes the record names and a
// snapshot can ask whether they still run without blocking.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "desktop/runtime/cores/core_process.h"
#include "desktop/runtime/cores/core_registry.h"
#include "desktop/state/ports/connection_runtime.h"
#include "desktop/state/store/app_state.h"

namespace tovra::runtime {

class RunningCores {
 public:
  struct Records {
    std::optional<state::ChildProcessRecord> core;
    std::optional<state::ChildProcessRecord> sidecar;
  };
  // Takes over a committed start's cores (stopping any it held before) and
  // returns the records for the data record.
  Records adopt(CoreProcessGuard::Committed committed, std::uint64_t now_ms);

  // Without waiting: the exit status of the held process that `record`
  // names, once it has exited; none while it runs or when it is not held.
  std::optional<platform::ExitStatus> exited(const state::ChildProcessRecord& record);
  // After an exit: the current run's error tail of that process, read once
  // its output has reached the log (waiting up to 300 ms for that, without
  // holding the other records up).
  std::string error_tail(const state::ChildProcessRecord& record);

  // Takes the processes that the records name out; the caller stops them
  // (stop_core_process) with no lock held. Unknown records give none.
  std::optional<CoreProcess> take(const std::optional<state::ChildProcessRecord>& record);

  // The ids it holds: a stale-core clean-up keeps them.
  std::vector<std::int64_t> pids() const;

 private:
  struct Held {
    state::ChildProcessRecord record;
    CoreProcess process;
  };
  std::optional<Held>* slot_of(const state::ChildProcessRecord& record);

  mutable std::mutex m_;
  std::optional<Held> core_;
  std::optional<Held> sidecar_;
};

// The process side of a teardown: stops the sing-box process, then the
// sidecar, that `parts` names (each its tree first), and with the stale
// clean-up asked for, ends the registry's other cores: all but those still
// held and those in `starting` (the cores of a start in progress). Never
// fails.
void stop_runtime_cores(RunningCores& running, CoreRegistry& registry, const state::RuntimeParts& parts,
                        std::span<const std::int64_t> starting = {});

// Removes the generated configuration files of `config_dir`: the three
// connection files, their stages, the sidecar check files and the three
// AmneziaWG files. Missing files and errors are passed over.
void delete_generated_configs(const std::filesystem::path& config_dir);

}  // namespace tovra::runtime
