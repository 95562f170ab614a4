#include "desktop/shell/upkeep_subscription.h"

#include <memory>
#include <string>
#include <utility>

#include "desktop/log/app_log.h"
#include "desktop/shell/app_services.h"
#include "desktop/subscriptions/subscription_apply.h"
#include "desktop/subscriptions/subscription_fetch.h"
#include "desktop/subscriptions/subscription_meta.h"

namespace tovra::shell {

runtime::UpkeepSubscription upkeep_subscription(CommandContext& c) {
  state::AppHandle& app = c.app;
  state::TovraAppState& state = c.state;
  const subscriptions::DownloadEnvironment& download = c.services.download;
  runtime::UpkeepSubscription upkeep;
  upkeep.fetch = [&app, &state, &download](const std::string& url) -> Result<std::function<Status()>> {
    subscriptions::DownloadEnvironment stoppable = download;
    stoppable.stop = &state.shutdown_started;
    struct Begun {
      bool send_hwid = false;
      subscriptions::SubscriptionTicket ticket;
    };
    const Begun begun = state.data.with([](state::AppStateData& d) {
      return Begun{d.settings.send_hwid, subscriptions::begin_subscription_load(d, false)};
    });
    TOVRA_ASSIGN(subscriptions::FetchedSubscription fetched,
                 subscriptions::fetch_subscription_remote(url, state.paths, begun.send_hwid, stoppable));
    for (std::string& line : subscriptions::normalize_subscription_meta(fetched.meta, url)) {
      log::append_app_log(state.paths.logs_dir, std::move(line));
    }
    auto kept = std::make_shared<subscriptions::FetchedSubscription>(std::move(fetched));
    return std::function<Status()>([&app, &state, url, kept, ticket = begun.ticket]() -> Status {
      // A command or another answer came after this download began: what it
      // left stands, and this answer goes unstored without an error.
      if (!state.data.with([&](const state::AppStateData& d) {
            return subscriptions::subscription_ticket_current(d, ticket);
          })) {
        return ok();
      }
      auto applied = subscriptions::apply_subscription_servers(app, state, std::move(kept->servers),
                                                               std::move(kept->meta), url,
                                                               subscriptions::SubscriptionOrigin::DueRefresh,
                                                               state.now_ms());
      if (!applied) return fail(std::move(applied).error());
      state.data.with([](state::AppStateData& d) { subscriptions::note_subscription_stored(d); });
      return ok();
    });
  };
  return upkeep;
}

}  // namespace tovra::shell
