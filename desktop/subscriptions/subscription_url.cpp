/*
 * Decides whether two parsed URLs share an origin; path and query play no part.
 */
#include "desktop/subscriptions/subscription_url.h"


namespace tovra::subscriptions {

bool same_origin(const url::Url& a, const url::Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port_or_default() == b.port_or_default();
}

}  // namespace tovra::subscriptions
