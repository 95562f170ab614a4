#pragma once
// The upkeep's subscription refresh for tests: each download and store
// answers what the test scripts (by default: nothing is due to download, a
// store succeeds).

#include <functional>
#include <string>
#include <utility>

#include "desktop/state/ports/subscription_refresh.h"

namespace tovra::test {

class ScriptedSubscriptionRefresh final : public state::DueSubscriptionRefresh {
 public:
  Result<state::PendingSubscriptionStore> download(const std::string& url) override {
    if (on_download) return on_download(url);
    return fail(std::string("no download scripted"));
  }
  Status store(state::PendingSubscriptionStore pending) override {
    return on_store ? on_store(std::move(pending)) : ok();
  }

  std::function<Result<state::PendingSubscriptionStore>(const std::string& url)> on_download;
  std::function<Status(state::PendingSubscriptionStore)> on_store;
};

}  // namespace tovra::test
