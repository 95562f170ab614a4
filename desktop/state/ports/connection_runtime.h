#pragma once
// What the records and commands need of the connection runtime: the
// services it offers (an abstract class the runtime implements; tests use a
// recording fake). The teardown flow built on them is runtime_records.h's.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "desktop/state/records/runtime_parts.h"
#include "desktop/state/records/server.h"
#include "desktop/state/records/settings.h"

namespace tovra::state {

struct AppHandle;
struct TovraAppState;

// The named steps of a connection start, in their order.
enum class StartStep {
  CheckSettings,   // the server's and the settings' checks, the TUN preflight
  VerifyCores,     // the cores located and verified, the elevation for TUN
  StageAndCheck,   // the configurations staged and judged by their cores
  SwitchCheck,     // a switch's check of the new server, the old one still up
  ReplaceRuntime,  // the old runtime down, the files moved, the new cores up
  ProveAndLease,   // the local proxy or the tunnel proven, the system proxy leased
  Commit,          // the data record and the history told
};
// "check settings", "verify cores", ...: the step in logs and measurements.
std::string_view start_step_name(StartStep step);

// Whose failure a failed start is: the candidate server's (its switch check,
// its local proxy check or its tunnel health check failed, so another
// candidate may be tried) or the connect's, which ends it.
enum class StartFailureKind { Candidate, Other };

struct StartFailure {
  // Any other failure of a step: the connect's. The step is set by the start.
  StartFailure(Error failed, StartFailureKind failure_kind = StartFailureKind::Other)  // NOLINT: implicit on purpose
      : kind(failure_kind), error(std::move(failed)) {}
  StartStep step = StartStep::CheckSettings;
  StartFailureKind kind = StartFailureKind::Other;
  Error error;
};
using StartResult = std::expected<void, StartFailure>;
// The failure's text alone, for callers that only report it.
Status start_status(StartResult result);

// One server's latency probe as the runtime runs it (with the cores located
// for one sweep or one ping): the latency in ms, or why the server did not
// answer. Blocking; called from many threads at once.
class ServerProber {
 public:
  virtual ~ServerProber() = default;
  virtual Result<std::uint64_t> probe(const TovraServer& server, const TovraSettings& settings,
                                      std::chrono::milliseconds limit) const = 0;
  // Whether the probe can be made here at all: the core it runs is present
  // and the method reaches this kind of server. One that cannot measures
  // nothing, so the server's latency stays unknown instead of "no answer";
  // the error says why. Blocking; asked before each probe.
  virtual Status can_probe(const TovraServer&, const TovraSettings&) const { return ok(); }
};

// What this build can connect at the moment, as the window shows it.
struct CoreReadiness {
  // The names of the programs found and verified: the cores in the engine
  // table's order, then the AmneziaWG helper ("sing-box", "Xray",
  // "Hysteria", "AmneziaWG").
  std::vector<std::string> found;
  // The name of a program the selected server's engine runs that is not
  // among them; none when it has all it runs.
  std::optional<std::string> selected_missing;
  bool operator==(const CoreReadiness&) const = default;
};

class ConnectionRuntime {
 public:
  virtual ~ConnectionRuntime() = default;

  // Decides whether the running cores or the AmneziaWG service still live;
  // when one has stopped, takes the runtime parts out of the data record,
  // records the reason as last_error and hands the parts back. Takes the
  // data lock itself; callers must not hold it.
  virtual RuntimeParts core_status(TovraAppState& state) = 0;
  // Takes down what core_status or take_runtime_for_teardown handed over.
  virtual void teardown_runtime(TovraAppState& state, RuntimeParts parts) = 0;
  // The same on the runtime's own thread (the task pool): for callers that
  // must not wait for a stop, such as a snapshot built on the interface
  // thread. A start that follows waits for it first.
  virtual void hand_off_teardown(AppHandle& app, TovraAppState& state, RuntimeParts parts) = 0;
  // The sing-box program a connection would use; a path that does not exist
  // when none is found or none passes the integrity check.
  virtual std::filesystem::path locate_sing_box(AppHandle& app, TovraAppState& state) = 0;
  // The programs found and verified now, and what the selected server
  // (none: no server) needs of them; only shown, never a start's check.
  virtual CoreReadiness core_readiness(AppHandle& app, TovraAppState& state, const TovraServer* selected) = 0;
  // Starts (or replaces) the runtime for one server with the given settings;
  // on success the start is committed into the data record
  // (commit_started_runtime).
  virtual StartResult start_connection_runtime(AppHandle& app, TovraAppState& state, const TovraServer& server,
                                          const TovraSettings& settings) = 0;
  // Drops the fastest-measurement cache when its key no longer matches, then
  // starts the background fastest measurement when it is due.
  virtual void refresh_fastest_cache_key(AppHandle& app, TovraAppState& state) = 0;
  // The key of the fastest-measurement cache for these servers and settings
  // (the check targets the probes go to take part).
  virtual std::uint64_t fastest_fingerprint(const std::vector<TovraServer>& servers,
                                            const TovraSettings& settings) = 0;
  // The probe of one sweep or one ping; the cores it runs are located here,
  // once for all of its probes.
  virtual std::shared_ptr<const ServerProber> server_prober(AppHandle& app, TovraAppState& state) = 0;
};

}  // namespace tovra::state
