#pragma once
// AppSnapshot: the whole visible state, sent as most commands' reply and as
// the "snapshot" event.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/version.h"
#include "desktop/state/ports/app_handle.h"
#include "desktop/state/records/shown_servers.h"
#include "desktop/state/store/app_state.h"

namespace tovra::state {

using tovra::kProgramVersion;

struct RuntimeStats {
  std::uint64_t uptime_seconds = 0;
  std::uint32_t reconnect_attempts = 0;
  std::uint64_t pinged_servers = 0;
  std::uint64_t available_servers = 0;
  std::optional<std::uint64_t> average_ping;
  std::optional<std::string> fastest_server_id;
  std::optional<std::string> fastest_server_name;
  std::optional<std::uint64_t> fastest_ping;
  std::uint64_t upload_bytes = 0;
  std::uint64_t download_bytes = 0;
  std::uint64_t active_connections = 0;
  std::uint64_t tx_packets = 0;
  std::uint64_t rx_packets = 0;
  std::optional<std::string> last_stats_error;
  bool operator==(const RuntimeStats&) const = default;
};

// The snapshot's device identifier when device.hwid can be neither read nor
// written.
inline constexpr std::string_view kUnknownHwid = "unknown";

struct AppSnapshot {
  std::string version{kProgramVersion};
  bool admin = false;
  bool connected = false;
  bool connecting = false;
  std::optional<std::string> selected_server_id;
  std::optional<std::string> active_server_id;
  TovraSettings settings;
  // The version of `settings`: a save made from this snapshot names it.
  std::uint64_t settings_version = 0;
  ShownServers servers;
  std::string hwid;
  SubscriptionMeta subscription;
  RuntimeStats stats;
  bool sing_box_ready = false;
  std::optional<std::string> core_path;
  // The programs this build found and verified (CoreReadiness::found), and
  // the one the selected server needs that is not among them.
  std::vector<std::string> found_cores;
  std::optional<std::string> selected_server_missing_core;
  bool provider_route_ready = false;
  std::string system_locale;
  std::optional<std::string> last_error;
};

AppSnapshot build_snapshot(AppHandle& app, TovraAppState& state);

// The one way a "snapshot" event is pushed: built now (and returned), or one
// a command has just built, handed to the handle's events.
AppSnapshot push_snapshot(AppHandle& app, TovraAppState& state);
void push_snapshot(AppHandle& app, const AppSnapshot& snapshot);
// Appends the compact JSON form.
void serialize_snapshot(const AppSnapshot& snapshot, std::string& out);
// The same object without its "servers" member.
void serialize_snapshot_without_servers(const AppSnapshot& snapshot, std::string& out);
std::string snapshot_json(const AppSnapshot& snapshot);

}  // namespace tovra::state
