#pragma once
// The subscription commands of the interface (set a new address and load
// it, reload the saved one, forget it) and the one-time refresh at start-up.
// Each holds the operation lock from its first step to its last; fetch
// errors reach the user only as one fixed text, their cause goes to the log.

#include <string>
#include <string_view>

#include "common/result.h"
#include "desktop/state/ports/app_handle.h"
#include "desktop/state/store/app_state.h"
#include "desktop/state/store/snapshot.h"
#include "desktop/subscriptions/download_environment.h"
#include "desktop/subscriptions/messages.h"

namespace tovra::subscriptions {

using msg::kEnterSubscriptionUrl;
using msg::kNoSubscriptionSaved;
using msg::kSubscriptionUpdateFailed;

// "scheme://host[:port]/ id=<12 hex>" (the port only when it is not the
// scheme's default), or "invalid-url/ id=<12 hex>"; the id is taken from the
// SHA-256 of the trimmed text, so the path, query and user part never show.
std::string subscription_log_source(std::string_view url);

// Trims `url`, fetches it and applies it as the new subscription (its
// address is saved in the settings); pushes the new snapshot.
Result<state::AppSnapshot> fetch_subscription(state::AppHandle& app, state::TovraAppState& state,
                                              std::string_view url, const DownloadEnvironment& env);
// Fetches the saved address as stored; pushes the new snapshot.
Result<state::AppSnapshot> refresh_subscription_now(state::AppHandle& app, state::TovraAppState& state,
                                                    const DownloadEnvironment& env);
// Forgets the address, its servers, metadata and provider routing.
Result<state::AppSnapshot> clear_subscription(state::AppHandle& app, state::TovraAppState& state);

// Run once after start: loads the saved subscription when the settings ask
// for it or what is stored looks incomplete. A failure is kept as the
// state's last error; a success is pushed as a snapshot.
void startup_subscription_refresh(state::AppHandle& app, state::TovraAppState& state,
                                  const DownloadEnvironment& env);

}  // namespace tovra::subscriptions
