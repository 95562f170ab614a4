#pragma once
// The program's own server probe for the pings and the fastest measurement:
// the cores located and verified once per sweep, then each server probed
// in the way its ping method asks.

#include <filesystem>
#include <memory>

#include "desktop/runtime/cores/core_programs.h"
#include "desktop/runtime/probes/local_proxy_check.h"
#include "desktop/state/connection_runtime.h"

namespace tovra::runtime {

std::shared_ptr<const state::ServerProber> make_system_server_prober(CoreLocators& locators,
                                                                     const CoreSearchRoots& roots,
                                                                     const std::filesystem::path& config_dir,
                                                                     const CheckEndpoints& endpoints);

}  // namespace tovra::runtime
