#pragma once
// The program's own server probe for the pings and the fastest measurement:
// the cores located and verified once per sweep, then each server probed
// in the way its ping method asks.

#include <memory>

#include "desktop/runtime/probes/server_probe.h"
#include "desktop/state/ports/connection_runtime.h"

namespace tovra::runtime {

// `cores`: the runtime's (its locators and physical path outlive the prober).
std::shared_ptr<const state::ServerProber> make_system_server_prober(ProbeCores cores);

}  // namespace tovra::runtime
