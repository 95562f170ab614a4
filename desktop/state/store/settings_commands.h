#pragma once
// The bodies of save_settings and select_server.

#include <cstdint>
#include <string>

#include "common/json/value.h"
#include "common/result.h"
#include "desktop/state/ports/app_handle.h"
#include "desktop/state/store/snapshot.h"

namespace tovra::state {

// A save of the whole record, as older callers send it: every key is
// written as received.
Result<AppSnapshot> save_settings(AppHandle& app, TovraAppState& state, TovraSettings settings);

// A save from the window: only the keys the user changed, and the version
// of the settings its snapshot showed. The keys are written over the
// settings as they are now, so a change made since that snapshot (a
// subscription's profile, a save from another page) keeps every key the
// user did not touch.
struct SettingsEdits {
  std::uint64_t base_version = 0;
  // An object of settings keys.
  json::Value changed;
};
Result<AppSnapshot> save_settings(AppHandle& app, TovraAppState& state, const SettingsEdits& edits);

// `live` with each member of `changed` written over its key; a key no
// setting has is ignored, as in a whole record.
Result<TovraSettings> merge_settings_edits(const TovraSettings& live, const json::Value& changed);
Result<AppSnapshot> select_server(AppHandle& app, TovraAppState& state, const std::string& server_id);

}  // namespace tovra::state
