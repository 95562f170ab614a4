#include "desktop/subscriptions/add_link.h"

#include <string>
#include <utility>
#include <vector>

#include "desktop/servers/config_import.h"
#include "desktop/state/operation_guard.h"
#include "desktop/state/staged_commit.h"
#include "desktop/state/state_transaction.h"
#include "desktop/subscriptions/messages.h"

namespace tovra::subscriptions {

Result<state::AppSnapshot> add_link(state::AppHandle& app, state::TovraAppState& state, std::string_view link) {
  TOVRA_ASSIGN(sync::FifoGuard operation, state::begin_operation(state));
  TOVRA_ASSIGN(std::vector<state::TovraServer> imported, servers::import_config_text(link));
  if (imported.empty()) return fail(std::string(kNoSupportedServers));

  const state::StateCheckpoint checkpoint = state.data.with([&](state::AppStateData& d) {
    state::StateCheckpoint saved = state::checkpoint_state(d);
    std::vector<state::TovraServer> list;
    list.reserve(d.servers.size() + imported.size());
    for (const state::TovraServer& s : d.servers) list.push_back(s);
    const std::size_t stored = list.size();
    for (std::size_t i = 0; i < imported.size(); ++i) {
      state::TovraServer& s = imported[i];
      s.order = stored + i;
      s.id = "manual-" + std::to_string(stored + i + 1);
      list.push_back(std::move(s));
    }
    d.servers = std::move(list);
    if (!d.selected_server_id) d.selected_server_id = d.servers[0].id;
    d.last_error.reset();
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
