#pragma once
// The rules every subscription address and every redirect target must pass.

#include <string_view>

#include "common/result.h"
#include "common/url/url.h"

namespace tovra::subscriptions {

// Trimmed, 1..4096 bytes, an absolute https URL without credentials whose
// host is not localhost (or under .localhost) and that has a port. The
// result is the parsed URL in its normal form.
Result<url::Url> validate_subscription_url(std::string_view text);
// The checks after parsing, for an already parsed URL (a redirect target).
Result<url::Url> validate_subscription_url(url::Url parsed);

// Same scheme, host and effective port.
bool same_origin(const url::Url& a, const url::Url& b);

}  // namespace tovra::subscriptions
