#pragma once
// A tunnel's name and service name, from its configuration path alone.

#include <string>
#include <string_view>

#include "common/result.h"

namespace tovra::awg {

struct ServiceIdentity {
  std::string tunnel_name;   // "TovraAWG" for ".../TovraAWG.conf"
  std::string service_name;  // "AmneziaWGTunnel$TovraAWG"
};

// 1 to 32 of A-Z a-z 0-9 _ = + . -, and not a reserved device name (CON,
// PRN, AUX, NUL, COM1-9, LPT1-9 in any case).
bool is_valid_tunnel_name(std::string_view name);

// The last path element ("/" or "\" separated) must end in ".conf" (or
// ".conf.dpapi") after a valid tunnel name. Reads no file.
Result<ServiceIdentity> service_identity(std::string_view config_path);

}  // namespace tovra::awg
