#pragma once
// One subscription fetch: the same address downloaded at once as several
// well-known client identities, each answer parsed, the richest kept, and
// its metadata read. Changes no application state.

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "desktop/state/records/server.h"
#include "desktop/state/records/subscription_meta_record.h"
#include "desktop/state/store/app_state.h"
#include "desktop/subscriptions/download_environment.h"

namespace tovra::subscriptions {

struct FetchedSubscription {
  std::vector<state::TovraServer> servers;  // may be empty
  state::SubscriptionMeta meta;
};

// "Tovra/<version>" for an empty text or one naming a known client, else the
// trimmed text as written.
std::string subscription_client_user_agent(std::string_view custom_user_agent);

// The agents in asking order, duplicates (ASCII case ignored) dropped.
std::vector<std::string> subscription_user_agents(std::string_view custom_user_agent);

// Reads settings.json and device.hwid of `paths` itself. When settings.json
// cannot be read or parsed, the device identifier is sent only if
// `send_hwid_in_memory` (the settings the program holds) allows it.
Result<FetchedSubscription> fetch_subscription_remote(std::string_view url, const state::AppPaths& paths,
                                                      bool send_hwid_in_memory,
                                                      const DownloadEnvironment& env = {});

}  // namespace tovra::subscriptions
