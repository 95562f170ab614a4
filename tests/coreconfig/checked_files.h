#pragma once
// The files of a connection as every run builds them: the server read once,
// checked for the settings (the probe flags and the engine's refusals), then
// handed to the builders, which take the checks as given.

#include "common/result.h"
#include "desktop/coreconfig/connection_files.h"
#include "desktop/state/records/engine_choice.h"
#include "desktop/state/store/connection_settings.h"

namespace tovra::test {

inline Result<coreconfig::ConnectionFiles> checked_connection_files(const state::TovraServer& server,
                                                                    const state::TovraSettings& settings,
                                                                    const coreconfig::ConnectionInputs& inputs) {
  TOVRA_ASSIGN(state::CheckedServer checked, state::check_server_for_run(server, state::parse_server(server), settings));
  return coreconfig::build_connection_files(server, std::move(checked), settings, inputs);
}

}  // namespace tovra::test
