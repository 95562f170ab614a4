#pragma once
// The checkpoint of the durable state and the staged-state commit with which
// every state-changing command ends: validate a staged copy, restart, keep or
// stop the running connection, apply launch at login, install and persist,
// and on a failure after the first change roll back to the checkpoint.

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "desktop/state/ports/app_handle.h"
#include "desktop/state/store/app_state.h"
#include "desktop/state/store/snapshot.h"
#include "desktop/state/store/state_transaction.h"

namespace tovra::state {

struct StateCheckpoint {
  SubscriptionMeta subscription;
  TovraSettings settings;
  ServerList servers;
  std::optional<std::string> selected_server_id;
  std::optional<std::string> active_server_id;
  std::optional<std::string> running_connection_settings;
  bool wants_connection = false;
};

// Both need the data lock held by the caller (call them inside
// state.data.with).
StateCheckpoint checkpoint_state(const AppStateData& data);
void restore_checkpoint(const StateCheckpoint& checkpoint, AppStateData& data);

// What a connect or commit keeps for its rollback.
struct ConnectCheckpoint {
  StateCheckpoint checkpoint;
  std::uint64_t generation_at_start = 0;
  bool had_runtime = false;
};

// Undoes a failed connect or commit and returns the user's error text, which
// begins with `error` and tells the outcome (or, for a failed switch whose
// old connection runs again, is the interface code followed by `error`:
// "server_switch_previous_active: {error}").
std::string rollback_failed_connect(AppHandle& app, TovraAppState& state, const std::string& error,
                                    const ConnectCheckpoint& checkpoint, bool new_runtime_left, bool switching);

// The engine's rules are asked of the target server only where the commit
// changes the answer: a refusal the state already had for that server is
// left to the connect. `replaced` names the records the user replaces with
// this commit: a state
// file left unreadable at start-up is only overwritten for those, and a
// commit that would change another blocked file is refused with its
// blocked-file text before anything changes.
Result<AppSnapshot> commit_staged_state(AppHandle& app, TovraAppState& state, const StateCheckpoint& staged,
                                        const std::optional<std::string>& keep_server_id, bool restart,
                                        const std::optional<std::string>& staged_hwid,
                                        UserReplacement replaced = {});

}  // namespace tovra::state
