#pragma once
// Puts a fetched subscription in place: stage a copy of the durable state,
// let the provider's profile adjust the staged settings, find the selected
// and the running server again in the new list, decide whether the running
// connection restarts, and commit. A refresh that would take the running
// connection's server away, or that brings nothing for a stored list,
// changes nothing and answers an error text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "desktop/state/ports/connection_runtime.h"
#include "desktop/state/ports/subscription_refresh.h"
#include "desktop/state/store/app_state.h"
#include "desktop/state/store/snapshot.h"
#include "desktop/state/store/staged_commit.h"
#include "desktop/subscriptions/messages.h"

namespace tovra::subscriptions {

inline constexpr std::string_view kNoServersKept = "subscription returned no servers; the saved list was kept";
inline constexpr std::string_view kNoActiveReplacement =
    "subscription refresh contained no usable replacement for the active server; the previous connection was kept";

// Who applies: a new address, or one of the refreshes of the saved one.
enum class SubscriptionOrigin { NewAddress = 0, DueRefresh = 1, RefreshNow = 2, Startup = 3 };

// Whether a subscription answer is still wanted when its download ends. A
// command's answer (fetch, refresh now) is stored only while no later
// command has set, reloaded or cleared the subscription; an automatic
// refresh's only while, besides, no other answer was stored since it began.
// So a slow download never undoes what came after it, and a clear wins.
using state::SubscriptionTicket;
// Under the data lock, when a load or a clear begins; a command's raises
// the count of requests (and so supersedes every load in flight).
SubscriptionTicket begin_subscription_load(state::AppStateData& data, bool from_command);
bool subscription_ticket_current(const state::AppStateData& data, const SubscriptionTicket& ticket);
// Under the data lock, once an answer was stored.
void note_subscription_stored(state::AppStateData& data);

using msg::kSubscriptionSuperseded;

// A server the user added (add_link numbers them "manual-{n}"): a provider's
// refresh or clear leaves it.
bool is_manual_server(const state::TovraServer& server);

// Refuses while settings.json or servers.json, unreadable at start-up, is
// kept as it is: a subscription stored now would replace it.
Status subscription_store_allowed(const state::OverwriteBlocks& blocked);

std::optional<std::string> find_server_id_by_fingerprint(const std::vector<state::TovraServer>& list,
                                                         const std::string& fingerprint);
std::optional<state::TovraServer> find_server_by_id(const std::vector<state::TovraServer>& list,
                                                    const std::optional<std::string>& id);
std::optional<std::string> staged_server_fingerprint(const std::vector<state::TovraServer>& list,
                                                     const std::optional<std::string>& id);

// The profile's settings, then the staged list (the new servers, then the
// servers the user added by hand), metadata, refresh time and ids.
void apply_provider_client_profile(state::StateCheckpoint& staged, std::vector<state::TovraServer> servers,
                                   state::SubscriptionMeta meta, SubscriptionOrigin origin, std::uint64_t now_ms);

// The caller holds the operation lock.
Result<state::AppSnapshot> apply_subscription_servers(state::AppHandle& app, state::TovraAppState& state,
                                                      std::vector<state::TovraServer> servers,
                                                      state::SubscriptionMeta meta, std::string_view address,
                                                      SubscriptionOrigin origin, std::uint64_t now_ms);

}  // namespace tovra::subscriptions
