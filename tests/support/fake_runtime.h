#pragma once
// Recording stand-ins for what the state commands drive: the connection
// runtime, the launch-at-login registration and the snapshot sink. Each
// records its calls in order, so a test can assert the sequence a flow ran.
//
// FakeConnectionRuntime keeps the data record through the record
// transitions the real runtime uses: a successful start commits a running
// sing-box (commit_started_runtime), a start that fails after its teardown
// leaves the record as take_runtime_parts does; core_status hands back the
// runtime parts only after kill_core; teardown_runtime only records
// (take_runtime_for_teardown has already taken the parts out of the record).
// Its server probes are whatever the test sets (by default every probe
// fails), and its fastest-cache key is a plain hash of what the real key
// covers.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/sync/task_pool.h"
#include "desktop/state/ports/app_handle.h"
#include "desktop/state/ports/connection_runtime.h"
#include "desktop/state/records/engine_choice.h"
#include "desktop/state/store/app_state.h"
#include "desktop/state/store/connection_settings.h"
#include "desktop/state/store/durable.h"
#include "desktop/state/store/runtime_records.h"
#include "desktop/state/store/snapshot.h"

namespace tovra::test {

// What one start_connection_runtime call does.
struct StartOutcome {
  enum class Kind {
    Succeed,                // commits the new runtime into the record
    FailBeforeChange,       // refuses before the running runtime is touched
    FailAfterTeardown,      // the old runtime is gone, nothing new runs
    FailLeavingNewRuntime,  // a new runtime replaced the old one and is left up
  };
  Kind kind = Kind::Succeed;
  std::string error;
  // Whose failure it is: a candidate's lets the automatic choice move on.
  state::StartFailureKind failure_kind = state::StartFailureKind::Other;

  static StartOutcome succeed() { return {}; }
  static StartOutcome failure(std::string text, Kind kind = Kind::FailBeforeChange) {
    return {kind, std::move(text)};
  }
  // The candidate server's own failure (its check did not pass).
  static StartOutcome candidate(std::string text, Kind kind = Kind::FailBeforeChange) {
    return {kind, std::move(text), state::StartFailureKind::Candidate};
  }
};

// A server probe that answers from a function of the server (on whatever
// thread the runner calls it from).
class FunctionProber : public state::ServerProber {
 public:
  using Answer = std::function<Result<std::uint64_t>(const state::TovraServer&, std::chrono::milliseconds limit)>;
  explicit FunctionProber(Answer answer) : answer_(std::move(answer)) {}
  Result<std::uint64_t> probe(const state::TovraServer& server, const state::TovraSettings&,
                              std::chrono::milliseconds limit) const override {
    return answer_(server, limit);
  }

 private:
  Answer answer_;
};

struct StartCall {
  std::string server_id;
  state::TovraSettings settings;
};

class FakeConnectionRuntime : public state::ConnectionRuntime {
 public:
  static constexpr std::string_view kProgram = "sing-box";

  // Outcomes of the next starts, in order; a start with none left succeeds.
  void queue_start(StartOutcome outcome) {
    std::lock_guard lk(m_);
    outcomes_.push_back(std::move(outcome));
  }
  // The next core_status finds the runtime stopped for this reason.
  void kill_core(std::string reason) {
    std::lock_guard lk(m_);
    death_ = std::move(reason);
  }
  // Puts a running runtime for `server` into the record as a successful
  // start would, without recording a call: the "already connected" setup.
  void simulate_running(state::TovraAppState& state, const state::TovraServer& server,
                        const state::TovraSettings& settings) {
    commit_running(state, server, settings);
  }

  std::vector<std::string> calls() const {
    std::lock_guard lk(m_);
    return calls_;
  }
  std::vector<StartCall> starts() const {
    std::lock_guard lk(m_);
    return starts_;
  }
  std::vector<state::RuntimeParts> teardowns() const {
    std::lock_guard lk(m_);
    return teardowns_;
  }
  void clear_calls() {
    std::lock_guard lk(m_);
    calls_.clear();
    starts_.clear();
    teardowns_.clear();
  }

  state::RuntimeParts core_status(state::TovraAppState& state) override {
    std::optional<std::string> death;
    {
      std::lock_guard lk(m_);
      calls_.push_back("core_status");
      death = std::exchange(death_, std::nullopt);
    }
    if (!death) return {};
    return state.data.with([&](state::AppStateData& d) {
      state::RuntimeParts parts;
      if (!d.runtime_up()) return parts;
      parts.core_process = std::exchange(d.core_process, std::nullopt);
      parts.sidecar_process = std::exchange(d.sidecar_process, std::nullopt);
      parts.awg_runtime = std::exchange(d.awg_runtime, std::nullopt);
      parts.proxy_lease = std::exchange(d.proxy_lease, std::nullopt);
      d.last_error = *death;
      return parts;
    });
  }

  void teardown_runtime(state::TovraAppState&, state::RuntimeParts parts) override {
    std::lock_guard lk(m_);
    calls_.push_back("teardown");
    teardowns_.push_back(std::move(parts));
  }

  // Recorded as a teardown of its own kind; the fake stops nothing either way.
  void hand_off_teardown(state::AppHandle&, state::TovraAppState&, state::RuntimeParts parts) override {
    std::lock_guard lk(m_);
    calls_.push_back("hand_off_teardown");
    teardowns_.push_back(std::move(parts));
  }

  std::filesystem::path locate_sing_box(state::AppHandle&, state::TovraAppState& state) override {
    record("locate_sing_box");
    return state.paths.core_dir / "sing-box";
  }

  // What the next readiness questions answer, and the server the last one
  // was asked about (empty: none was selected).
  void set_readiness(state::CoreReadiness readiness) {
    std::lock_guard lk(m_);
    readiness_ = std::move(readiness);
  }
  std::optional<std::string> readiness_asked_for() const {
    std::lock_guard lk(m_);
    return readiness_asked_for_;
  }
  state::CoreReadiness core_readiness(state::AppHandle&, state::TovraAppState&,
                                      const state::TovraServer* selected) override {
    std::lock_guard lk(m_);
    calls_.push_back("core_readiness");
    readiness_asked_for_ = selected ? std::optional<std::string>(selected->id) : std::nullopt;
    return readiness_;
  }

  state::StartResult start_connection_runtime(state::AppHandle&, state::TovraAppState& state,
                                              const state::TovraServer& server,
                                              const state::TovraSettings& settings) override {
    StartOutcome outcome;
    {
      std::lock_guard lk(m_);
      calls_.push_back("start " + server.id);
      starts_.push_back({server.id, settings});
      if (!outcomes_.empty()) {
        outcome = std::move(outcomes_.front());
        outcomes_.pop_front();
      }
    }
    using Kind = StartOutcome::Kind;
    switch (outcome.kind) {
      case Kind::Succeed:
        commit_running(state, server, settings);
        return {};
      case Kind::FailBeforeChange:
        break;
      case Kind::FailAfterTeardown:
        state.data.with([](state::AppStateData& d) { (void)state::take_runtime_parts(d); });
        break;
      case Kind::FailLeavingNewRuntime:
        commit_running(state, server, settings);
        break;
    }
    return std::unexpected(state::StartFailure(Error{outcome.error}, outcome.failure_kind));
  }

  void refresh_fastest_cache_key(state::AppHandle&, state::TovraAppState&) override {
    record("refresh_fastest_cache_key");
  }

  // The probe the next sweeps and pings use.
  void set_prober(std::shared_ptr<const state::ServerProber> prober) {
    std::lock_guard lk(m_);
    prober_ = std::move(prober);
  }

  std::uint64_t fastest_fingerprint(const std::vector<state::TovraServer>& servers,
                                    const state::TovraSettings& settings) override {
    std::string bytes = std::to_string(settings.ping_timeout_ms) + '\xff' + settings.ping_test_url + '\xff';
    for (const state::TovraServer& s : servers) {
      if (state::is_awg_engine_server(s)) continue;
      bytes += s.id + '\xff' + s.protocol + '\xff' + s.address + '\xff' + std::to_string(s.port) + '\xff';
    }
    return std::hash<std::string>{}(bytes);
  }

  std::shared_ptr<const state::ServerProber> server_prober(state::AppHandle&, state::TovraAppState&) override {
    std::lock_guard lk(m_);
    calls_.push_back("server_prober");
    return prober_;
  }

 private:
  void record(std::string call) {
    std::lock_guard lk(m_);
    calls_.push_back(std::move(call));
  }

  void commit_running(state::TovraAppState& state, const state::TovraServer& server,
                      const state::TovraSettings& settings) {
    std::int64_t pid = 0;
    {
      std::lock_guard lk(m_);
      pid = next_pid_++;
    }
    const std::uint64_t now = state::now_unix_ms();
    state::StartedRuntime started;
    started.server_id = server.id;
    started.core_process = state::ChildProcessRecord{pid, std::string(kProgram), now};
    started.running_connection_settings = state::connection_settings_json(settings);
    started.started_at_ms = now;
    state.data.with([&](state::AppStateData& d) { state::commit_started_runtime(d, std::move(started)); });
  }

  mutable std::mutex m_;
  std::vector<std::string> calls_;
  std::vector<StartCall> starts_;
  std::vector<state::RuntimeParts> teardowns_;
  std::deque<StartOutcome> outcomes_;
  std::optional<std::string> death_;
  state::CoreReadiness readiness_;
  std::optional<std::string> readiness_asked_for_;
  std::int64_t next_pid_ = 1001;
  std::shared_ptr<const state::ServerProber> prober_ = std::make_shared<FunctionProber>(
      [](const state::TovraServer&, std::chrono::milliseconds) -> Result<std::uint64_t> {
        return fail(std::string("no probe in this test"));
      });
};

class FakeLaunchAtLogin : public state::LaunchAtLogin {
 public:
  // Results of the next calls, in order: an error text, or none for success.
  // A call with none left succeeds.
  void queue_result(std::optional<std::string> error) {
    std::lock_guard lk(m_);
    results_.push_back(std::move(error));
  }
  void fail_next(std::string error) { queue_result(std::move(error)); }

  std::vector<bool> calls() const {
    std::lock_guard lk(m_);
    return calls_;
  }

  Status apply_launch_at_login(bool enabled) override {
    std::lock_guard lk(m_);
    calls_.push_back(enabled);
    if (results_.empty()) return ok();
    std::optional<std::string> error = std::move(results_.front());
    results_.pop_front();
    if (error) return fail(*error);
    return ok();
  }

 private:
  mutable std::mutex m_;
  std::vector<bool> calls_;
  std::deque<std::optional<std::string>> results_;
};

class RecordingSnapshotSink : public state::SnapshotSink {
 public:
  void emit_snapshot(const state::AppSnapshot& snapshot) override {
    std::lock_guard lk(m_);
    snapshots_.push_back(snapshot);
  }
  std::vector<state::AppSnapshot> snapshots() const {
    std::lock_guard lk(m_);
    return snapshots_;
  }

 private:
  mutable std::mutex m_;
  std::vector<state::AppSnapshot> snapshots_;
};

// The three fakes, a task pool and the handle the commands take. The pool
// goes first, so no task outlives the fakes it uses.
struct FakeApp {
  FakeConnectionRuntime runtime;
  FakeLaunchAtLogin launch_at_login;
  RecordingSnapshotSink events;
  sync::TaskPool pool;
  state::AppHandle handle{runtime, launch_at_login, events, pool};

  FakeApp() = default;
  FakeApp(const FakeApp&) = delete;
  FakeApp& operator=(const FakeApp&) = delete;
};

}  // namespace tovra::test
