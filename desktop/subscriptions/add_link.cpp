#include "desktop/subscriptions/add_link.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "desktop/servers/config_import.h"
#include "desktop/state/store/operation_guard.h"
#include "desktop/state/store/staged_commit.h"
#include "desktop/state/store/state_transaction.h"
#include "desktop/subscriptions/messages.h"

namespace tovra::subscriptions {
namespace {

std::uint64_t highest_manual_number(const std::vector<state::TovraServer>& list) {
  std::uint64_t highest = 0;
  for (const state::TovraServer& s : list) {
    const std::string_view id = s.id;
    if (!id.starts_with("manual-")) continue;
    const std::string_view digits = id.substr(7);
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec == std::errc() && end == digits.data() + digits.size()) highest = std::max(highest, n);
  }
  return highest;
}

}  // namespace

Result<state::AppSnapshot> add_link(state::AppHandle& app, state::TovraAppState& state, std::string_view link) {
  TOVRA_ASSIGN(sync::FifoGuard operation, state::begin_operation(state));
  TOVRA_ASSIGN(servers::ImportReport report, servers::import_config_report(link));
  // The entries refused for a reason are told, also when others import.
  const std::optional<std::string> refused = servers::refusal_notice(report.skipped);
  std::vector<state::TovraServer> imported = std::move(report.servers);
  if (imported.empty()) return fail(refused ? *refused : std::string(kNoSupportedServers));
  // The transaction would leave a blocked file alone: the server (or the
  // selection) would be shown but gone after a restart.
  TOVRA_TRY(state::refuse_blocked_write(state.data.with([](const state::AppStateData& d) { return d.overwrite_blocked; }),
                                        {.settings = true, .servers = true}));

  const state::StateCheckpoint checkpoint = state.data.with([&](state::AppStateData& d) {
    state::StateCheckpoint saved = state::checkpoint_state(d);
    std::vector<state::TovraServer> list;
    list.reserve(d.servers.size() + imported.size());
    for (const state::TovraServer& s : d.servers) list.push_back(s);
    const std::size_t stored = list.size();
    // Numbered on from the highest "manual-N" kept: a provider list shorter
    // than the one the hand-added servers came after must not repeat an id.
    const std::uint64_t highest = highest_manual_number(list);
    for (std::size_t i = 0; i < imported.size(); ++i) {
      state::TovraServer& s = imported[i];
      s.order = stored + i;
      s.id = "manual-" + std::to_string(std::max<std::uint64_t>(highest, stored) + i + 1);
      list.push_back(std::move(s));
    }
    d.servers = std::move(list);
    if (!d.selected_server_id) d.selected_server_id = d.servers[0].id;
    d.last_error = refused;
    return saved;
  });

  if (const Status persisted = state::persist_state_transaction(state, std::nullopt); !persisted) {
    state.data.with([&](state::AppStateData& d) { state::restore_checkpoint(checkpoint, d); });
    return fail(msg::import_not_persisted(persisted.error().message));
  }
  app.runtime.refresh_fastest_cache_key(app, state);
  return state::build_snapshot(app, state);
}

}  // namespace tovra::subscriptions
