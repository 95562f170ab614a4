#include "desktop/shell/upkeep_subscription.h"

#include <memory>
#include <string>
#include <utility>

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
    const bool send_hwid = state.data.with([](const state::AppStateData& d) { return d.settings.send_hwid; });
    TOVRA_ASSIGN(subscriptions::FetchedSubscription fetched,
                 subscriptions::fetch_subscription_remote(url, state.paths, send_hwid, stoppable));
    subscriptions::normalize_subscription_meta(fetched.meta, url);
    auto kept = std::make_shared<subscriptions::FetchedSubscription>(std::move(fetched));
    return std::function<Status()>([&app, &state, url, kept]() -> Status {
      auto applied = subscriptions::apply_subscription_servers(app, state, std::move(kept->servers),
                                                               std::move(kept->meta), url,
                                                               subscriptions::SubscriptionOrigin::DueRefresh,
                                                               state.now_ms());
      if (!applied) return fail(std::move(applied).error());
      return ok();
    });
  };
  return upkeep;
}

}  // namespace tovra::shell
