#include "desktop/runtime/cores/running_cores.h"

#include <chrono>
#include <string_view>
#include <system_error>
#include <vector>

#include "desktop/coreconfig/engine_table.h"
#include "desktop/runtime/cores/core_run_log.h"
#include "desktop/runtime/cores/stale_cores.h"

namespace tovra::runtime {

namespace {

using namespace std::chrono_literals;

constexpr auto kDrainLimit = 300ms;

state::ChildProcessRecord record_of(const CoreProcess& process, std::uint64_t now_ms) {
  return {process.pid(), process.name(), now_ms};
}

}  // namespace

RunningCores::Records RunningCores::adopt(CoreProcessGuard::Committed committed, std::uint64_t now_ms) {
  Records records;
  std::optional<Held> old_core, old_sidecar;
  {
    std::lock_guard lk(m_);
    old_core = std::exchange(core_, std::nullopt);
    old_sidecar = std::exchange(sidecar_, std::nullopt);
    if (committed.core) {
      records.core = record_of(*committed.core, now_ms);
      core_.emplace(Held{*records.core, std::move(*committed.core)});
    }
    if (committed.sidecar) {
      records.sidecar = record_of(*committed.sidecar, now_ms);
      sidecar_.emplace(Held{*records.sidecar, std::move(*committed.sidecar)});
    }
  }
  // Replaced cores stop here, outside the lock, sing-box first.
  if (old_core) stop_core_process(std::move(old_core->process));
  if (old_sidecar) stop_core_process(std::move(old_sidecar->process));
  return records;
}

std::optional<RunningCores::Held>* RunningCores::slot_of(const state::ChildProcessRecord& record) {
  if (core_ && core_->record == record) return &core_;
  if (sidecar_ && sidecar_->record == record) return &sidecar_;
  return nullptr;
}

std::optional<platform::ExitStatus> RunningCores::exited(const state::ChildProcessRecord& record) {
  std::lock_guard lk(m_);
  auto* slot = slot_of(record);
  if (slot == nullptr) return std::nullopt;
  auto status = (*slot)->process.child().try_wait();
  if (!status) return std::nullopt;
  return *status;
}

std::string RunningCores::error_tail(const state::ChildProcessRecord& record) {
  std::shared_ptr<PumpControl> pumps;
  std::filesystem::path log;
  std::uint64_t run_start = 0;
  {
    std::lock_guard lk(m_);
    auto* slot = slot_of(record);
    if (slot == nullptr) return {};
    pumps = (*slot)->process.output_pumps();
    log = (*slot)->process.err_log();
    run_start = (*slot)->process.err_log_start();
  }
  // The wait happens without the lock, so a snapshot asking another core
  // is never held up by it.
  if (pumps) pumps->wait_drained(kDrainLimit);
  auto tail = read_run_tail(log, run_start);
  return tail ? std::move(*tail) : std::string();
}

std::optional<CoreProcess> RunningCores::take(const std::optional<state::ChildProcessRecord>& record) {
  if (!record) return std::nullopt;
  std::lock_guard lk(m_);
  auto* slot = slot_of(*record);
  if (slot == nullptr) return std::nullopt;
  std::optional<CoreProcess> out(std::move((*slot)->process));
  slot->reset();
  return out;
}

std::vector<std::int64_t> RunningCores::pids() const {
  std::lock_guard lk(m_);
  std::vector<std::int64_t> out;
  if (core_) out.push_back(core_->process.pid());
  if (sidecar_) out.push_back(sidecar_->process.pid());
  return out;
}

void stop_runtime_cores(RunningCores& running, CoreRegistry& registry, const state::RuntimeParts& parts,
                        std::span<const std::int64_t> starting) {
  if (auto core = running.take(parts.core_process)) stop_core_process(std::move(*core));
  if (auto sidecar = running.take(parts.sidecar_process)) stop_core_process(std::move(*sidecar));
  if (parts.cleanup_stale_cores) {
    std::vector<std::int64_t> keep = running.pids();
    keep.insert(keep.end(), starting.begin(), starting.end());
    kill_stale_cores(registry, keep);
  }
}

void delete_generated_configs(const std::filesystem::path& config_dir) {
  std::vector<std::filesystem::path> files;
  // Each core's configuration and its staged copy.
  for (const coreconfig::CoreFacts& core : coreconfig::engine_rows::kCores) {
    const std::filesystem::path final_file = config_dir / core.config_file;
    files.push_back(final_file);
    files.push_back(std::filesystem::path(final_file).replace_extension("next.json"));
    // A sidecar's check copy under its program's name alone.
    if (core.core != coreconfig::Core::SingBox) {
      files.push_back(config_dir / ("tovra-check-" + std::string(core.program) + ".json"));
    }
  }
  const coreconfig::HelperFacts& awg = coreconfig::kAwgHelper;
  for (std::string_view name : {awg.config_file, awg.validation_file, awg.check_file}) files.push_back(config_dir / name);
  for (const std::filesystem::path& file : files) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
  }
}

}  // namespace tovra::runtime
