#pragma once
// Brings a settings record into its current shape: migrate_settings upgrades
// records written by earlier versions, normalize_settings additionally cleans
// the values the user or a provider supplied, ahead of validation.

#include "desktop/state/records/settings.h"

namespace tovra::state {

// Raises the version markers (switching off features that older records
// enabled without consent), switches LAN sharing off when its password is
// below the floor (is_long_enough_lan_password), clears the retired
// switches and fills blank routing profile, xUDP action and ping method.
// True when anything changed.
bool migrate_settings(TovraSettings& settings);

// migrate_settings, then: trims texts, lower-cases enumerations, tidies the
// application rules, resets out-of-range fragment/noise texts to their
// defaults and switches LAN sharing off without complete credentials.
// Never fails; what it cannot repair is left for validate_settings.
void normalize_settings(TovraSettings& settings);

}  // namespace tovra::state
