#pragma once
// The application state: the paths of the data directory, the data record
// behind the data lock, the fastest-measurement cache behind its own lock,
// the three operation-long locks, the connection history's lock, the
// fastest-measurement flag and the shutdown signal.
//
// Lock order, outermost first (lock_order.h): ping_lock, operation_lock,
// fastest_lock, history_lock, data, fastest_cache. The two ordinary locks
// are held only for short reads and writes (Guarded::with), never across a
// wait.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/sync/fifo_mutex.h"
#include "common/sync/gate.h"
#include "common/sync/lock_rank.h"
#include "common/sync/stop_signal.h"
#include "desktop/state/records/messages.h"
#include "desktop/state/records/proxy_lease_record.h"
#include "desktop/state/records/runtime_parts.h"
#include "desktop/state/records/server.h"
#include "desktop/state/records/server_list.h"
#include "desktop/state/records/settings.h"
#include "desktop/state/records/subscription_meta_record.h"
#include "desktop/state/store/lock_order.h"
#include "desktop/state/store/written_state_files.h"

namespace tovra::state {

struct AppPaths {
  std::filesystem::path base_dir;
  std::filesystem::path core_dir;
  std::filesystem::path logs_dir;
  std::filesystem::path config_dir;
  std::filesystem::path settings_file;
  std::filesystem::path servers_file;
  std::filesystem::path subscription_file;
  std::filesystem::path hwid_file;
  std::filesystem::path history_file;
  std::filesystem::path routing_profile_file;
  std::filesystem::path proxy_lease_file;
  std::filesystem::path transaction_journal_file;
  // With administrator rights where the data folder cannot hold what the
  // cores read (elevated on Windows): the administrators' folder that holds
  // config_dir and the cores' assets instead. None: the data folder does.
  std::optional<std::filesystem::path> elevated_files_dir;

  static AppPaths under(const std::filesystem::path& base_dir);
  // These paths with the cores' files in `folder`: config_dir becomes
  // "<folder>/config"; the state files and logs stay in the data folder.
  AppPaths with_elevated_files_in(const std::filesystem::path& folder) const;
};

// State files whose unreadable content must not be replaced by an automatic
// write (see persist_state_transaction).
struct OverwriteBlocks {
  bool settings = false;
  bool servers = false;
  bool subscription = false;
  bool operator==(const OverwriteBlocks&) const = default;
};

// Why each blocked file could not be read at start-up (its start-up
// warning): the snapshot shows it for as long as the block stays.
struct BlockedFileWarnings {
  std::string settings;
  std::string servers;
  std::string subscription;
  bool operator==(const BlockedFileWarnings&) const = default;
};

// The answers of a command that would write a blocked file (the state
// texts' rows).
using msg::kServersFileBlocked;
using msg::kSettingsFileBlocked;
using msg::kSubscriptionFileBlocked;

// Nothing when none of the files in `written` is blocked; otherwise the
// answer for the first blocked one (settings, servers, subscription).
Status refuse_blocked_write(const OverwriteBlocks& blocked, const OverwriteBlocks& written);

struct AppStateData {
  SubscriptionMeta subscription;
  TovraSettings settings = default_settings();
  ServerList servers;
  std::optional<std::string> selected_server_id;
  std::optional<std::string> active_server_id;
  std::optional<std::string> running_connection_settings;
  std::optional<std::string> last_error;
  std::optional<std::string> last_stats_error;
  std::optional<std::uint64_t> connected_at_ms;
  std::uint64_t connection_generation = 0;
  std::uint64_t upload_bytes = 0;
  std::uint64_t download_bytes = 0;
  std::uint64_t active_connections = 0;
  std::uint32_t reconnect_attempts = 0;
  // Statistics requests are numbered as they are made; a reply is applied
  // only when no later request's reply has been applied already.
  std::uint64_t stats_requests_made = 0;
  std::uint64_t stats_reply_applied = 0;
  bool wants_connection = false;
  bool connecting = false;

  // The connection runtime's part.
  std::optional<ChildProcessRecord> core_process;
  std::optional<ChildProcessRecord> sidecar_process;
  std::optional<std::string> sidecar_name;
  // Where the running sing-box answers the statistics (none without one, or
  // with the control API switched off).
  std::optional<ControlApiEndpoint> control_api;
  std::optional<AwgRuntimeRecord> awg_runtime;
  std::optional<WindowsProxyState> proxy_lease;
  // The lease file is one an earlier run left and the start-up could not
  // put back: no lease of this run stands behind it, so no teardown will
  // touch it, and a connect may try it again.
  bool proxy_lease_left_over = false;
  std::optional<std::uint64_t> core_stopped_at_ms;
  std::uint64_t last_reconnect_attempt_ms = 0;
  std::uint32_t subscription_refresh_failures = 0;
  std::uint64_t last_subscription_refresh_attempt_ms = 0;
  // Which downloaded subscription answers may still be stored (downloads
  // run without the operation lock): raised by every command that sets,
  // reloads or clears the subscription (or replaces it by a restore), and
  // by every stored answer.
  std::uint64_t subscription_requests = 0;
  std::uint64_t subscription_stores = 0;
  // The new subscription address a fetch is loading while that fetch is
  // the latest command's: a "refresh now" sent meanwhile loads it rather
  // than the saved address it is about to replace.
  std::optional<std::string> loading_subscription_url;

  // The settings' version (see current_settings_version below) and the settings it
  // was last read with.
  std::uint64_t settings_version = 0;
  TovraSettings settings_of_version;

  OverwriteBlocks overwrite_blocked;
  BlockedFileWarnings blocked_warnings;
  // Kept by persist_state_transaction to leave unchanged files alone.
  WrittenStateFiles written_files;

  // A runtime is up when sing-box runs or an AmneziaWG service is recorded;
  // a sidecar alone does not count.
  bool runtime_up() const { return core_process.has_value() || awg_runtime.has_value(); }
};

// The error the user sees: `last_error`, with the start-up warnings of the
// files still blocked joined to it where it does not hold them already.
std::optional<std::string> shown_last_error(const AppStateData& data);

AppStateData initial_runtime_state();

// The version of the settings as they are now, under the data lock. It
// rises whenever the settings differ from those its last reading saw, so a
// change by any road (a save, a subscription's profile, a restore, a
// selection) moves it before any snapshot or save can see the new
// settings; readers compare versions, never their values.
std::uint64_t current_settings_version(AppStateData& data);

struct FastestCache {
  std::vector<std::pair<std::string, std::uint64_t>> latencies;  // server id, ms
  // None before the first measurement and after the key changed.
  std::optional<std::chrono::steady_clock::time_point> measured_at;
  // Which servers and probe settings the latencies belong to.
  std::uint64_t fingerprint = 0;
};

// The steps of a journalled write, for tests that stop or fail a transaction
// between two of them.
enum class JournalStep { JournalWritten, FileWritten, FilesWritten, JournalDeleted };
using JournalStepHook = std::function<Status(JournalStep step, std::size_t file_index)>;
// The wall clock of the stored times (Unix ms): now_unix_ms, or a test's.
using UnixClock = std::function<std::uint64_t()>;

struct TovraAppState {
  explicit TovraAppState(AppPaths p, AppStateData d = initial_runtime_state(), JournalStepHook hook = {},
                         UnixClock clock = {})
      : paths(std::move(p)),
        data(kDataLockRank, std::move(d)),
        journal_step_hook(std::move(hook)),
        unix_clock(std::move(clock)) {}

  // Now in Unix ms, by the state's clock.
  std::uint64_t now_ms() const;

  const AppPaths paths;
  sync::Guarded<AppStateData> data;
  sync::Guarded<FastestCache> fastest_cache{kFastestCacheLockRank};
  sync::FifoMutex fastest_lock{kFastestLockRank};
  sync::FifoMutex ping_lock{kPingLockRank};
  sync::FifoMutex operation_lock{kOperationLockRank};
  // Every load-and-save of the connection history file.
  sync::RankedMutex history_lock{kHistoryLockRank};
  std::atomic<bool> fastest_running{false};
  // Closed while the start-up work that must come before every command runs
  // in the background (see run_setup_tasks); commands and operations wait
  // at it.
  sync::Gate startup_work;
  // The interface has had its first snapshot (logged once).
  std::atomic<bool> first_snapshot_served{false};
  // Raised once when the program begins to quit; its sleeps end at once.
  sync::StopSignal shutdown;
  // The raised state of `shutdown`, for the command guards.
  std::atomic<bool>& shutdown_started = shutdown.flag();
  // Raised from the moment a Disconnect is asked for until it has run: a
  // connect it waits behind ends the waits that may end early (the download
  // of the lists Xray reads).
  std::atomic<bool> disconnect_pending{false};

  // Empty outside tests.
  const JournalStepHook journal_step_hook;
  // Empty outside tests: now_unix_ms.
  const UnixClock unix_clock;
};

}  // namespace tovra::state
