#pragma once
// How settings meet a connection: the engine's refusals, whether provider
// routing is in use, and the connection-settings identity text that tells
// whether a settings change must restart the running connection.

#include <string>
#include <utility>

#include "common/result.h"
#include "desktop/state/records/engine_choice.h"
#include "desktop/state/store/app_state.h"

namespace tovra::state {

Status validate_engine_settings(const TovraServer& server, const TovraSettings& settings);
// The same over the server's `raw` already parsed.
Status validate_engine_settings(const TovraServer& server, const json::Value& raw, const TovraSettings& settings);

class CheckedServer;
// The checks of a server for one run with `settings`, each once: the probe
// flags, then the engine's refusals of the settings. Every road that builds
// a configuration (a configuration check, a ping, the harness) comes here.
Result<CheckedServer> check_server_for_run(const TovraServer& server, ParsedServer parsed,
                                           const TovraSettings& settings);
// A start's: the probe flags, the whole settings record (validate_settings),
// then the engine's refusals.
Result<CheckedServer> check_server_for_start(const TovraServer& server, ParsedServer parsed,
                                             const TovraSettings& settings);

// A server read once (parse_server) that passed those checks for the
// settings of its run. Only the checks make one, so what builds from it
// (coreconfig::build_connection_files) takes them as given.
class CheckedServer {
 public:
  ConnectionEngine engine() const { return parsed_.engine; }
  const ParsedServer& parsed() const { return parsed_; }
  // The tree, for a builder that takes it apart.
  ParsedServer take() && { return std::move(parsed_); }

 private:
  explicit CheckedServer(ParsedServer parsed) : parsed_(std::move(parsed)) {}
  friend Result<CheckedServer> check_server_for_run(const TovraServer&, ParsedServer, const TovraSettings&);
  friend Result<CheckedServer> check_server_for_start(const TovraServer&, ParsedServer, const TovraSettings&);
  ParsedServer parsed_;
};

bool is_provider_routing_active(const TovraSettings& settings);
// 64 lowercase hexadecimal characters.
std::string connection_settings_json(const TovraSettings& settings);
bool connection_settings_changed(const AppStateData& data, const TovraSettings& new_settings);

}  // namespace tovra::state
