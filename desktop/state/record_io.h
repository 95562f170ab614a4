#pragma once
// Readers of the small records over either JSON source, for the records
// that embed them (settings embed application rules, the lease embeds the
// proxy state). Defined in small_records.cpp for both sources.

#include <vector>

#include "common/json/record_source.h"
#include "desktop/state/small_records.h"

namespace tovra::state {

template <class Src>
Result<std::vector<AppRule>> read_app_rules(Src& src);

// Writes rules as an array of objects (name, path, mode, source); negative
// level = compact.
void write_app_rules(std::string& out, const std::vector<AppRule>& rules, int level);
void write_subscription_meta(std::string& out, const SubscriptionMeta& meta, int level);

}  // namespace tovra::state
