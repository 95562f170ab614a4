#pragma once
// The upkeep poll's refresh of the saved subscription: downloaded as a fetch
// does (ended by a quit), stored as a due refresh.

#include <string>

#include "desktop/state/ports/app_handle.h"
#include "desktop/state/ports/subscription_refresh.h"
#include "desktop/state/store/app_state.h"
#include "desktop/subscriptions/download_environment.h"

namespace tovra::subscriptions {

class DueRefresh final : public state::DueSubscriptionRefresh {
 public:
  // All three must outlive the refresh (one poll).
  DueRefresh(state::AppHandle& app, state::TovraAppState& state, const DownloadEnvironment& download)
      : app_(app), state_(state), download_(download) {}

  Result<state::PendingSubscriptionStore> download(const std::string& url) override;
  Status store(state::PendingSubscriptionStore pending) override;

 private:
  state::AppHandle& app_;
  state::TovraAppState& state_;
  const DownloadEnvironment& download_;
};

}  // namespace tovra::subscriptions
