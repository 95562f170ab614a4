/*
 * Merges a downloaded server list and its metadata into the application state. The work is done on
 * a staged copy of a checkpoint: the provider's profile and servers go in first, then the selected
 * and active servers are matched to the new list. commit_staged_state at the end is the one call
 * that hands the result over, so an earlier failure changes nothing. Tickets built from two
 * counters in the state let a load find out whether it has been overtaken.
 */
#include "desktop/subscriptions/subscription_apply.h"

#include "desktop/servers/server_identity.h"
#include "desktop/state/records/settings_migration.h"
#include "desktop/state/store/connection_settings.h"
#include "desktop/subscriptions/provider_profile.h"

namespace tovra::subscriptions {
namespace {

using state::TovraServer;

std::optional<std::string> first_id(const std::vector<TovraServer>& list) {
  if (list.empty()) return std::nullopt;
  return list.front().id;
}

}  // namespace

bool is_manual_server(const TovraServer& s) { return s.id.starts_with("manual-"); }

SubscriptionTicket begin_subscription_load(state::AppStateData& data, bool from_command) {
  if (from_command) {
    // Raising the counter outdates every ticket handed out before. It must happen before the
    // ticket below is filled in, or the command's own ticket would be stale at once.
    ++data.subscription_requests;
    data.loading_subscription_url.reset();
  }
  return SubscriptionTicket{data.subscription_requests, data.subscription_stores, from_command};
}

bool subscription_ticket_current(const state::AppStateData& data, const SubscriptionTicket& ticket) {
  if (data.subscription_requests != ticket.requests) return false;
  // A ticket with requests 3 and stores 7 goes stale for either kind of load when a command raises
  // requests to 4. When a store raises stores to 8, only an automatic load's ticket goes stale; a
  // command's stays current.
  return ticket.from_command || data.subscription_stores == ticket.stores;
}

void note_subscription_stored(state::AppStateData& data) { ++data.subscription_stores; }

Status subscription_store_allowed(const state::OverwriteBlocks& blocked) {
  // The settings would go back to defaults, and the servers added by hand
  // inside an unreadable servers.json would be lost.
  if (blocked.settings) return fail(std::string(state::kSettingsFileBlocked));
  if (blocked.servers) return fail(std::string(state::kServersFileBlocked));
  return ok();
}

std::optional<std::string> find_server_id_by_fingerprint(const std::vector<TovraServer>& list,
                                                         const std::string& fingerprint) {
  for (const auto& s : list)
    if (servers::server_fingerprint(s) == fingerprint) return s.id;
  return std::nullopt;
}

// Gives a copy, which stays usable after the list it came from is replaced.
std::optional<TovraServer> find_server_by_id(const std::vector<TovraServer>& list,
                                             const std::optional<std::string>& id) {
  const TovraServer* found = state::find_server(list, id);
  return found ? std::optional<TovraServer>(*found) : std::nullopt;
}

std::optional<std::string> staged_server_fingerprint(const std::vector<TovraServer>& list,
                                                     const std::optional<std::string>& id) {
  auto s = find_server_by_id(list, id);
  if (!s) return std::nullopt;
  return servers::server_fingerprint(*s);
}

void apply_provider_client_profile(state::StateCheckpoint& staged, std::vector<TovraServer> servers,
                                   state::SubscriptionMeta meta, SubscriptionOrigin origin, std::uint64_t now_ms) {
  // Found again by fingerprint; the search digests only the few servers
  // that could match.
  const auto prev_selected = find_server_by_id(staged.servers, staged.selected_server_id);
  // Both copies must be taken before staged.servers is replaced below, since the new list may hold
  // the same server under another id.
  const auto prev_active = find_server_by_id(staged.servers, staged.active_server_id);
  for (std::size_t i = 0; i < servers.size(); ++i) servers[i].order = i;

  apply_provider_profile_settings(staged.settings, meta.premium_features);

  staged.settings.last_subscription_update_ms = now_ms;
  std::vector<TovraServer> list = servers::normalize_loaded_servers(std::move(servers));
  // Servers the user added by hand are not the provider's to take away.
  for (const TovraServer& s : staged.servers) {
    if (!is_manual_server(s)) continue;
    list.push_back(s);
    // Numbering goes on after the provider's: with three of them at 0 to 2, the first manual
    // server gets 4 - 1 = 3.
    list.back().order = list.size() - 1;
  }
  staged.servers = std::move(list);
  staged.subscription = std::move(meta);

  if (origin == SubscriptionOrigin::NewAddress) {
    staged.selected_server_id = first_id(staged.servers);
  } else {
    std::optional<std::string> id = prev_selected ? servers::find_same_server_id(*prev_selected, staged.servers) : std::nullopt;
    staged.selected_server_id = id ? id : first_id(staged.servers);
  }
  // No fallback to the first server here, unlike the selection: a server that is gone leaves
  // nothing active.
  staged.active_server_id = prev_active ? servers::find_same_server_id(*prev_active, staged.servers) : std::nullopt;
}

Result<state::AppSnapshot> apply_subscription_servers(state::AppHandle& app, state::TovraAppState& state,
                                                      std::vector<TovraServer> servers, state::SubscriptionMeta meta,
                                                      std::string_view address, SubscriptionOrigin origin,
                                                      std::uint64_t now_ms) {
  state::StateCheckpoint checkpoint;
  bool running = false;
  state::OverwriteBlocks blocked;
  // All three are read in one call, so they describe the same moment.
  state.data.with([&](const state::AppStateData& d) {
    checkpoint = state::checkpoint_state(d);
    running = d.runtime_up();
    blocked = d.overwrite_blocked;
  });
  TOVRA_TRY(subscription_store_allowed(blocked));
  // An empty answer must not wipe a stored list; with nothing stored yet it goes through.
  if (servers.empty() && !checkpoint.servers.empty()) return fail(std::string(kNoServersKept));

  const auto prev_active = find_server_by_id(checkpoint.servers, checkpoint.active_server_id);
  const auto prev_selected = find_server_by_id(checkpoint.servers, checkpoint.selected_server_id);

  // The checkpoint itself stays untouched as the record of the old state, which the comparisons
  // below need.
  state::StateCheckpoint staged = checkpoint;
  apply_provider_client_profile(staged, std::move(servers), std::move(meta), origin, now_ms);
  // A new address is kept with its servers, so the later refreshes find it.
  if (origin == SubscriptionOrigin::NewAddress) staged.settings.subscription_url = std::string(address);
  // Comes after the profile and the address are in, and before the settings are compared for a
  // restart, so the comparison sees the form that is committed.
  state::normalize_settings(staged.settings);

  if (origin != SubscriptionOrigin::NewAddress) {
    auto id = servers::find_replacement_server_id(prev_selected ? &*prev_selected : nullptr,
                                                  checkpoint.selected_server_id, staged.servers);
    staged.selected_server_id = id ? id : first_id(staged.servers);
  }
  // Stays empty when nothing is running, which clears the active id whatever the earlier step
  // found.
  std::optional<std::string> replacement;
  if (running)
    replacement = servers::find_replacement_server_id(prev_active ? &*prev_active : nullptr,
                                                      checkpoint.active_server_id, staged.servers);
  staged.active_server_id = replacement;

  // The settings recorded for the running connection come first; the checkpoint's serve only when
  // none were recorded.
  const std::string reference = checkpoint.running_connection_settings
                                    ? *checkpoint.running_connection_settings
                                    : state::connection_settings_json(checkpoint.settings);
  bool restart = false;
  if (running && replacement) {
    const auto next = find_server_by_id(staged.servers, replacement);
    restart = servers::servers_differ(prev_active ? &*prev_active : nullptr, next ? &*next : nullptr) ||
              state::connection_settings_json(staged.settings) != reference;
  }
  // Returning before the commit keeps the old list and the old active server in place.
  if (running && !replacement) return fail(std::string(kNoActiveReplacement));

  // A refresh the user asked for replaces an unreadable metadata file; the
  // automatic one leaves it alone.
  state::UserReplacement replaced;
  replaced.subscription = origin == SubscriptionOrigin::NewAddress || origin == SubscriptionOrigin::RefreshNow;
  return state::commit_staged_state(app, state, staged, staged.active_server_id, restart, std::nullopt, replaced);
}

}  // namespace tovra::subscriptions
