#pragma once
// Putting back the system proxy values saved under a lease.

#include <filesystem>

#include "common/result.h"
#include "desktop/state/records/proxy_lease_record.h"
#include "platform/system_proxy.h"

namespace tovra::runtime {

// Writes each saved value back (removing those that were not set; a value of
// another type goes back as it was), puts back saved desktop settings,
// announces the change, then removes the lease file. Every step is tried; the
// errors are joined, and the lease file stays when any step failed.
Status restore_windows_proxy(platform::SystemProxy& proxy, const state::WindowsProxyState& original,
                             const std::filesystem::path& lease_file);

}  // namespace tovra::runtime
