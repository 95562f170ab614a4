#pragma once
// The bounded history of connections and disconnections in
// connection-history.json.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace tovra::state {

struct TovraAppState;

struct ConnectionHistoryEntry {
  std::string time;
  std::string event;
  std::optional<std::string> server_id;
  std::optional<std::string> server_name;
  std::string mode;
  std::uint64_t upload_bytes = 0;
  std::uint64_t download_bytes = 0;
  std::string message;
  bool operator==(const ConnectionHistoryEntry&) const = default;
};

// Nothing (no entries) for a missing, unreadable or damaged file.
std::optional<std::vector<ConnectionHistoryEntry>> load_connection_history(const std::filesystem::path& path);
Status save_connection_history(const std::filesystem::path& path, const std::vector<ConnectionHistoryEntry>& entries);
// Appends one entry to the state's history file under its history_lock; a
// failure is not reported to the caller (the history never blocks a
// connection).
void append_connection_history(TovraAppState& state, ConnectionHistoryEntry entry);
// Empties the history under the same lock.
Status clear_connection_history(TovraAppState& state);
// The compact list, entries with their keys in record order.
std::string connection_history_json(const std::vector<ConnectionHistoryEntry>& entries);

}  // namespace tovra::state
