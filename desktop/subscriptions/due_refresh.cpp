#include "desktop/subscriptions/due_refresh.h"

#include <utility>

#include "desktop/subscriptions/subscription_apply.h"
#include "desktop/subscriptions/subscription_fetch.h"
#include "desktop/subscriptions/subscription_meta.h"

namespace tovra::subscriptions {

Result<state::PendingSubscriptionStore> DueRefresh::download(const std::string& url) {
  DownloadEnvironment stoppable = download_;
  stoppable.stop = &state_.shutdown_started;
  const bool send_hwid = state_.data.with([](const state::AppStateData& d) { return d.settings.send_hwid; });
  TOVRA_ASSIGN(FetchedSubscription fetched, fetch_subscription_remote(url, state_.paths, send_hwid, stoppable));
  normalize_subscription_meta(fetched.meta, url);
  return state::PendingSubscriptionStore{url, std::move(fetched.servers), std::move(fetched.meta)};
}

Status DueRefresh::store(state::PendingSubscriptionStore pending) {
  auto applied = apply_subscription_servers(app_, state_, std::move(pending.servers), std::move(pending.meta),
                                            pending.url, SubscriptionOrigin::DueRefresh, state_.now_ms());
  if (!applied) return fail(std::move(applied).error());
  return ok();
}

}  // namespace tovra::subscriptions
