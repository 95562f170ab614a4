/*
 * Compares two settings by exact equality of the probe method, its time limit and both target
 * addresses.
 */
#include "desktop/state/probe_rules.h"

namespace tovra::state {

bool same_probe_settings(const TovraSettings& a, const TovraSettings& b) {
  return a.ping_method == b.ping_method && a.ping_timeout_ms == b.ping_timeout_ms &&
         a.ping_test_url == b.ping_test_url && a.health_check_url == b.health_check_url;
}

}  // namespace tovra::state
