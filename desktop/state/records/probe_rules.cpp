/*
 * Walks the settings table and stops at the first probe-role row whose values differ; other rows
 * are ignored.
 */
#include "desktop/state/records/probe_rules.h"

namespace tovra::state {

bool same_probe_settings(const TovraSettings& a, const TovraSettings& b) {
  for (std::size_t index = 0; index < kSettingRows.size(); ++index) {
    if (kSettingRows[index].has(setting_role::probe) && !same_setting(a, b, index)) return false;
  }
  return true;
}

}  // namespace tovra::state
