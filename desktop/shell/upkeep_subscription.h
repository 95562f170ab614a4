#pragma once
// The subscription side of the upkeep poll, wired from the subscriptions'
// download and store for the runtime's poll.

#include "desktop/runtime/upkeep.h"
#include "desktop/shell/dispatcher.h"

namespace tovra::shell {

// Downloads with the command's download environment, ended by a quit;
// stores as a due refresh of the saved address.
runtime::UpkeepSubscription upkeep_subscription(CommandContext& c);

}  // namespace tovra::shell
