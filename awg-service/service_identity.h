#pragma once
// A tunnel's name and service name, from its configuration path alone, by
// the rule the desktop program names its tunnel with (common/awg).

#include <string>
#include <string_view>

#include "common/result.h"

namespace tovra::awg {

struct ServiceIdentity {
  std::string tunnel_name;   // "TovraAWG" for ".../TovraAWG.conf"
  std::string service_name;  // "AmneziaWGTunnel$TovraAWG"
};

// The last path element must end in ".conf" (or ".conf.dpapi") after a
// valid tunnel name. Reads no file.
Result<ServiceIdentity> service_identity(std::string_view config_path);

}  // namespace tovra::awg
