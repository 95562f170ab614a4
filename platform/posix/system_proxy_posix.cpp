// The system proxy here: the Internet Settings values of the registry
// stand-in, which the lease and its restore work on as on Windows.

#include "platform/system_proxy.h"

namespace tovra::platform {

std::unique_ptr<SystemProxy> make_system_proxy(RegistryStore& registry) { return make_registry_system_proxy(registry); }

}  // namespace tovra::platform
