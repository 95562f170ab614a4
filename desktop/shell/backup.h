#pragma once
// The backup document: everything a user would lose with the data folder
// (settings, server list, subscription metadata, device identifier) in one
// JSON file, its export to logs/tovra-backup.json and its restore from text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "common/result.h"
#include "desktop/state/ports/app_handle.h"
#include "desktop/state/store/snapshot.h"

namespace tovra::shell {

inline constexpr std::string_view kBackupKind = "tovra-desktop-backup";
inline constexpr std::string_view kBackupFileName = "tovra-backup.json";
inline constexpr std::size_t kMaxBackupServers = 100000;
inline constexpr std::size_t kMaxBackupMetadataText = state::kMaxMetadataText;

// The document of one snapshot as a generic object (keys sorted at every
// depth). `created_at` is a log time stamp.
json::Value backup_document(const state::AppSnapshot& snapshot, std::string created_at);

// What a restore puts in place, read and checked from the document's text.
struct RestoredBackup {
  state::TovraSettings settings;  // normalised
  std::vector<state::TovraServer> servers;
  state::SubscriptionMeta subscription;
  std::optional<std::string> hwid;  // exactly as written; none when absent or not a string
};

// Every check of a backup that needs no state: the JSON, the three records,
// the servers, the metadata and the device identifier's length. The first
// failure is the answer.
Result<RestoredBackup> read_backup_document(std::string_view text);

Status validate_backup_servers(const std::vector<state::TovraServer>& servers);
Status validate_backup_subscription(const state::SubscriptionMeta& meta);

// Command bodies.
// The written file's path. Refused (msg::backup_refused_blocked, the file
// left as it was) while a state file the backup holds could not be read at
// start-up: its defaults would replace the backup the user may need.
Result<std::string> export_backup(state::AppHandle& app, state::TovraAppState& state);
Result<state::AppSnapshot> restore_backup_from_json(state::AppHandle& app, state::TovraAppState& state,
                                                   const std::string& text);

}  // namespace tovra::shell
