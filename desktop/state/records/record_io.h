#pragma once
// Readers and writers of the records that others embed (settings embed
// application rules, the snapshot the subscription metadata), over either JSON
// source. Defined in app_rule.cpp and subscription_meta_record.cpp.

#include <vector>

#include "common/json/record_source.h"
#include "desktop/state/records/app_rule.h"
#include "desktop/state/records/subscription_meta_record.h"

namespace tovra::state {

template <class Src>
Result<std::vector<AppRule>> read_app_rules(Src& src);

// Writes rules as an array of objects (name, path, mode, source); negative
// level = compact.
void write_app_rules(std::string& out, const std::vector<AppRule>& rules, int level);
void write_subscription_meta(std::string& out, const SubscriptionMeta& meta, int level);

}  // namespace tovra::state
