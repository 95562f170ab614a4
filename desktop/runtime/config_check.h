#pragma once
// The check of the selected server's configuration by the engine that would
// run it, without touching the running connection: the configuration is
// built as a connect builds it, written to check files of its own (a fresh
// name per check, removed right after it), and each core judges it in its
// own check mode.

#include <filesystem>
#include <optional>
#include <string>

#include "common/json/value.h"
#include "common/result.h"
#include "desktop/runtime/cores/core_assets.h"
#include "desktop/runtime/cores/core_programs.h"
#include "desktop/state/records/server.h"
#include "desktop/state/records/settings.h"
#include "desktop/state/store/app_state.h"
#include "platform/network_interfaces.h"

namespace tovra::runtime {

struct ConfigCheckReport {
  bool ok = false;
  std::string message;                     // the core's own words, or a fixed text
  std::optional<std::string> config_path;  // the file that was checked
  bool operator==(const ConfigCheckReport&) const = default;
};
json::Value to_json(const ConfigCheckReport& report);

// What the check needs besides the server and the settings.
struct ConfigCheckContext {
  std::filesystem::path config_dir;
  std::filesystem::path logs_dir;  // the application log
  CoreLocators& cores;
  CoreSearchRoots roots;
  // The process's control API secret, or why it could not be made.
  Result<std::string> clash_api_secret;
  // Where the lists an Xray configuration reads come from; none: a missing
  // one fails the check, naming the file.
  CoreAssetSource* assets = nullptr;
  // The system's interfaces: the machine's LAN, which a tunnel's text may
  // not take (none: such a text cannot be checked).
  platform::NetworkInterfaces* interfaces = nullptr;
};

// The check of one server with copies of its settings. An error means it
// stopped before a core gave a verdict; a report with ok false means a core
// refused the configuration. AmneziaWG servers: the program's own check of
// the text (check_awg_text, its refusal the error), then the tunnel
// helper's "validate" ("AmneziaWG check OK" or "AmneziaWG configuration is
// invalid"). An Xray refusal is logged as its first error line, redacted,
// and reported as xray_refusal_message of that line says.
Result<ConfigCheckReport> check_server_config(const state::TovraServer& server, const state::TovraSettings& settings,
                                              const ConfigCheckContext& context);

// The selected server (or the first of the list) with the settings, copied
// under the data lock, then checked as above. Errors "server not selected"
// (an empty list) and "server not found".
Result<ConfigCheckReport> check_selected_config(state::TovraAppState& state, const ConfigCheckContext& context);

}  // namespace tovra::runtime
