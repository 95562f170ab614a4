#pragma once
// The journalled write of the four state files (settings.json, servers.json,
// subscription.json, device.hwid): before any of them is touched each former
// file gets a second name beside it (a hard link), which
// runtime-transaction.json records; where the file system has no hard links
// the former content goes into the journal itself. Once all are written the
// journal is deleted, then the second names. A journal left behind is
// replayed (every file put back as it was) before the next transaction and
// at start-up.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "desktop/state/store/app_state.h"

namespace tovra::state {

enum class StateFileKind { Settings, Servers, Subscription, Hwid };

struct RuntimeFileJournalEntry {
  RuntimeFileJournalEntry() = default;
  RuntimeFileJournalEntry(StateFileKind k, std::optional<std::string> former, std::string kept = {})
      : kind(k), previous(std::move(former)), kept_as(std::move(kept)) {}

  StateFileKind kind = StateFileKind::Settings;
  // Absent: the file did not exist, or it is kept under `kept_as`.
  std::optional<std::string> previous;
  // The name in the file's own folder under which the former file is kept
  // while the transaction runs ("." + file name + "." + UUID + ".previous");
  // empty: `previous` tells.
  std::string kept_as;
  bool operator==(const RuntimeFileJournalEntry&) const = default;
};

struct RuntimeTransactionJournal {
  // 1: every former file in the journal's own text. 2: some kept under a
  // name of their own; a reader that knows only 1 refuses it rather than take
  // those for files that did not exist.
  std::uint32_t version = 1;
  std::vector<RuntimeFileJournalEntry> previous;
  bool operator==(const RuntimeTransactionJournal&) const = default;
};

Result<RuntimeTransactionJournal> parse_transaction_journal(std::string_view text);
std::string serialize_transaction_journal(const RuntimeTransactionJournal& journal);

// Records the user replaced on purpose in this write. A state file whose
// content could not be read at start-up is only written when its record is
// replaced this way; such a write lifts the block.
struct UserReplacement {
  bool settings = false;
  bool servers = false;
  bool subscription = false;
};

// Writes the state's settings (with the selected server id of the state),
// servers and subscription metadata, and `hwid` when given, as one
// transaction.
Status persist_state_transaction(TovraAppState& state, const std::optional<std::string>& hwid,
                                 UserReplacement replaced = {});

// A failed transaction, and whether the state files are as they were before
// it (false when its own durable rollback failed as well).
struct TransactionFailure {
  TransactionFailure(Error e, bool restored = true) : error(std::move(e)), files_restored(restored) {}
  Error error;
  bool files_restored;
};

// persist_state_transaction for callers that tell the two failures apart.
std::expected<void, TransactionFailure> run_state_transaction(TovraAppState& state,
                                                              const std::optional<std::string>& hwid,
                                                              UserReplacement replaced = {});

// Replays a journal left behind; true when one was replayed.
Result<bool> recover_state_transaction(TovraAppState& state);

}  // namespace tovra::state
