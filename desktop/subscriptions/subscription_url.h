#pragma once
// The rules every subscription address and every redirect target must pass.

#include <string_view>

#include "common/result.h"
#include "common/url/url.h"
#include "desktop/state/records/settings_validation.h"

namespace tovra::subscriptions {

// The address rules are the setting's (settings validation): trimmed,
// 1..4096 bytes, an absolute https URL without credentials whose host is not
// localhost (or under .localhost) and that has a port; the second form checks
// an already parsed URL (a redirect target).
using state::validate_subscription_url;

// Same scheme, host and effective port.
bool same_origin(const url::Url& a, const url::Url& b);

}  // namespace tovra::subscriptions
