#pragma once
// The processes of the cores: a connection's sing-box, its Xray or Hysteria 2
// sidecar, and the guard that owns them until the start is committed. Every
// core is started from its verified file, which it holds while it runs, in
// a group of its own that ends with this program, its output copied into
// its own log files.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "desktop/coreconfig/engine_table.h"
#include "desktop/coreconfig/loopback_socks_auth.h"
#include "desktop/runtime/cores/core_output_pump.h"
#include "desktop/runtime/cores/core_programs.h"
#include "desktop/runtime/cores/core_registry.h"
#include "platform/executable_file.h"
#include "platform/process.h"

namespace tovra::runtime {

// How one core is started.
struct CoreLaunch {
  std::string name;  // "sing-box", "Xray", "Hysteria": in messages and the application log
  std::vector<std::string> args;
  std::optional<std::filesystem::path> working_dir;
  std::filesystem::path logs_dir;
  std::string out_log;  // file names in logs_dir
  std::string err_log;
  // Set in its environment (its asset folder, for a core that reads one).
  std::vector<std::pair<std::string, std::string>> environment = {};
  // Only a core that makes the TUN interface gets CAP_NET_ADMIN
  // (platform::ProcessCommand::network_admin).
  bool network_admin = false;
};

// How long a stopping core gets to end by itself before it is killed.
inline constexpr std::chrono::milliseconds kCoreEndGrace{2000};

// One running core, holding the verified program it runs from (others
// started from the same program share it) until it is stopped. Destroying
// it stops it as stop_core_process does.
class CoreProcess {
 public:
  CoreProcess(CoreProcess&& other) noexcept;
  CoreProcess& operator=(CoreProcess&& other) noexcept;
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;
  ~CoreProcess();

  platform::ChildProcess& child() { return *child_; }
  std::int64_t pid() const { return pid_; }
  const std::string& name() const { return name_; }
  // The error log and where this run's part of it begins.
  const std::filesystem::path& err_log() const { return err_log_; }
  std::uint64_t err_log_start() const { return err_log_start_; }
  // After the process has exited: waits up to `limit` for its output to
  // reach the logs; true when all of it has.
  bool wait_output_drained(std::chrono::milliseconds limit) { return pumps_->wait_drained(limit); }
  // The same wait for a caller that must not hold the process meanwhile.
  std::shared_ptr<PumpControl> output_pumps() const { return pumps_; }
  // The current run's error log tail (24 lines at most), "" when unreadable.
  std::string error_tail() const;
  // The same of its output log, where Xray says why it did not start.
  std::string output_tail() const;

 private:
  friend Result<CoreProcess> start_core_process(const CoreLaunch&, const VerifiedProgram&, CoreRegistry*);
  friend void stop_core_process(CoreProcess core);
  // A log file and where this run's part of it begins.
  struct RunLog {
    std::filesystem::path file;
    std::uint64_t start = 0;
  };
  CoreProcess(platform::ChildProcess child, VerifiedProgram program, std::string name, RunLog err_log, RunLog out_log,
              std::shared_ptr<PumpControl> pumps, CoreRegistry* registry);
  void stop();

  std::optional<platform::ChildProcess> child_;
  VerifiedProgram program_;
  std::int64_t pid_ = 0;
  std::string name_;
  std::filesystem::path err_log_;
  std::uint64_t err_log_start_ = 0;
  RunLog out_log_;
  std::shared_ptr<PumpControl> pumps_;
  CoreRegistry* registry_ = nullptr;
};

// Starts the file that `verified` holds open with `launch`'s arguments,
// standard input from the null device, both output streams piped into the
// logs (the folder is created when missing), and logs "{name} process
// started pid={pid}"; the process holds `verified` until it is stopped.
// With `registry`, the core is entered there until it is seen to end.
// Error: the system's text for the start failure.
Result<CoreProcess> start_core_process(const CoreLaunch& launch, const VerifiedProgram& verified,
                                       CoreRegistry* registry);

// Ends the core's whole tree, then the core itself, and waits for the root;
// its output stops reaching the logs. Never fails.
void stop_core_process(CoreProcess core);

// The connection's sing-box: "run", "-c", the configuration; logs
// core-out.log and core-err.log. `makes_tun`: a TUN-mode configuration, the
// one start given CAP_NET_ADMIN.
Result<CoreProcess> start_sing_box_core(const std::filesystem::path& logs_dir, const VerifiedProgram& verified,
                                        const std::filesystem::path& config, CoreRegistry* registry,
                                        bool makes_tun = false);

// Owner of a starting connection's cores until the start is committed:
// destroyed without a commit it stops sing-box first, then the sidecar.
class CoreProcessGuard {
 public:
  CoreProcessGuard() = default;
  CoreProcessGuard(const CoreProcessGuard&) = delete;
  CoreProcessGuard& operator=(const CoreProcessGuard&) = delete;
  ~CoreProcessGuard();

  void set_core(CoreProcess core);
  void set_sidecar(CoreProcess sidecar);
  CoreProcess* core() { return core_ ? &*core_ : nullptr; }
  CoreProcess* sidecar() { return sidecar_ ? &*sidecar_ : nullptr; }
  // The ids of the cores it holds: a clean-up during the start keeps them.
  std::vector<std::int64_t> pids() const;

  struct Committed {
    std::optional<CoreProcess> core;
    std::optional<CoreProcess> sidecar;
  };
  // Hands both cores over; the guard is empty afterwards.
  Committed commit();

 private:
  std::optional<CoreProcess> core_;
  std::optional<CoreProcess> sidecar_;
};

// Fresh credentials for the SOCKS hop between sing-box and a sidecar, from
// the system random source.
Result<coreconfig::LoopbackSocksAuth> fresh_hop_auth();

// The sidecar of a chained connection, Xray or Hysteria 2, started as its
// row of the engine table says (its run arguments, the folder that holds its
// program, its logs). Handed to `guard` (which must hold no sidecar yet) as
// soon as it runs, then waited for on 127.0.0.1:port for its readiness wait
// (4 s for Xray, 12 s for Hysteria 2). Errors: the start failure's text, or
// "{name} did not start: {wait's text}" (the sidecar stays in the guard).
// `assets_dir`: the core assets folder, for a sidecar that reads one.
Status start_sidecar_core(const std::filesystem::path& logs_dir, CoreProcessGuard& guard,
                          const VerifiedProgram& verified, const std::filesystem::path& config,
                          std::uint16_t port, coreconfig::Core sidecar, CoreRegistry* registry,
                          const std::filesystem::path& assets_dir = {});

}  // namespace tovra::runtime
