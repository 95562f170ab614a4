#pragma once
// Only in the test build of the program (tovra_desktop_test, built with
// TOVRA_TEST_BUILD): the built-in public check addresses replaced by local
// ones, so a test can connect the real program inside a network of its own,
// and a load of the state held so a test can see the window while it lasts.
// The shipped program has none of this.
//
// TOVRA_TEST_ENDPOINTS names a JSON file:
//   {"targets": ["https://10.0.0.1:8443/check", ...], "ca_file": "/path/ca.pem"}
// The targets replace the public targets of the checks through the local
// proxy and the tunnel's health check (its default target is the first);
// "ip_echo" (optional, https addresses) replaces the address check's echo
// servers, which are the targets when it is not given; the CA is trusted
// besides the system's roots.

#include <chrono>

#include "common/result.h"
#include "desktop/runtime/core_connection_runtime.h"

namespace tovra::app {

inline constexpr const char* kTestEndpointsVariable = "TOVRA_TEST_ENDPOINTS";

// Unset variable: the environment is left as it is. A file that cannot be
// read or does not hold at least one https target fails, naming why.
Status apply_test_endpoints(runtime::ConnectionEnvironment& env);

// TOVRA_TEST_LOAD_HOLD names a file: the state's load ends only once that
// file exists, so the page's first reply waits for the test however slow
// the machine is, not for a time that a busy machine may outlast. Held two
// minutes at most (a test that died never releases it); unset: no hold.
inline constexpr const char* kTestLoadHoldVariable = "TOVRA_TEST_LOAD_HOLD";
inline constexpr std::chrono::minutes kTestLoadHoldLimit{2};
void hold_test_load();

}  // namespace tovra::app
