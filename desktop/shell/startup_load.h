#pragma once
// The start-up steps that recover and load the durable state: replay an
// interrupted transaction, remove the obsolete icon cache, put back a system
// proxy left under a lease, load settings, servers and subscription metadata
// (defaults in memory for a damaged file, whose automatic overwrite is then
// blocked), migrate the settings, and choose the selection and the start-up
// error.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "desktop/runtime/proxy/proxy_lease.h"
#include "desktop/state/store/app_state.h"

namespace tovra::shell {

// Puts the saved proxy values back and removes the lease file.
using RestoreWindowsProxy = runtime::RestoreWindowsProxy;

struct StartupLoadReport {
  bool recovered = false;  // a journal was replayed
};

// Fills `state.data` from the files under `state.paths`. Without a settings
// file, and where this program cannot make a tunnel (`tunnel_possible`
// false), the new settings start in proxy mode: a TUN default would make
// every first connect fail. An existing file keeps its mode.
StartupLoadReport load_state_at_start(state::TovraAppState& state, const RestoreWindowsProxy& restore_windows_proxy,
                                      bool tunnel_possible = true);

// What the user is told of protected values that could not be unprotected
// and are kept as stored (they show empty): a clause per settings secret,
// one for the servers' details, each naming its source.
std::vector<std::string> kept_value_clauses(const state::TovraSettings& settings,
                                            const std::vector<state::TovraServer>& servers,
                                            std::string_view settings_source, std::string_view servers_source);

}  // namespace tovra::shell
