#include "desktop/subscriptions/due_refresh.h"

#include <utility>

#include "desktop/log/app_log.h"
#include "desktop/subscriptions/subscription_apply.h"
#include "desktop/subscriptions/subscription_fetch.h"
#include "desktop/subscriptions/subscription_meta.h"

namespace tovra::subscriptions {

Result<state::PendingSubscriptionStore> DueRefresh::download(const std::string& url) {
  DownloadEnvironment stoppable = download_;
  stoppable.stop = &state_.shutdown_started;
  struct Begun {
    bool send_hwid = false;
    SubscriptionTicket ticket;
  };
  const Begun begun = state_.data.with([](state::AppStateData& d) {
    return Begun{d.settings.send_hwid, begin_subscription_load(d, false)};
  });
  TOVRA_ASSIGN(FetchedSubscription fetched, fetch_subscription_remote(url, state_.paths, begun.send_hwid, stoppable));
  for (std::string& line : normalize_subscription_meta(fetched.meta, url)) {
    log::append_app_log(state_.paths.logs_dir, std::move(line));
  }
  return state::PendingSubscriptionStore{url, std::move(fetched.servers), std::move(fetched.meta), begun.ticket};
}

Status DueRefresh::store(state::PendingSubscriptionStore pending) {
  // A command or another answer came after this download began: what it
  // left stands, and this answer goes unstored without an error.
  if (!state_.data.with(
          [&](const state::AppStateData& d) { return subscription_ticket_current(d, pending.ticket); })) {
    return ok();
  }
  auto applied = apply_subscription_servers(app_, state_, std::move(pending.servers), std::move(pending.meta),
                                            pending.url, SubscriptionOrigin::DueRefresh, state_.now_ms());
  if (!applied) return fail(std::move(applied).error());
  state_.data.with([](state::AppStateData& d) { note_subscription_stored(d); });
  return ok();
}

}  // namespace tovra::subscriptions
