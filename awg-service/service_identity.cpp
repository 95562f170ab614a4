#include "awg-service/service_identity.h"

#include "awg-service/messages.h"
#include "common/awg/helper_protocol.h"

namespace tovra::awg {

Result<ServiceIdentity> service_identity(std::string_view config_path) {
  const std::string_view name = config_file_stem(config_path);
  if (name.empty()) return fail("configuration file name does not end in .conf");
  if (!is_valid_tunnel_name(name)) return fail(std::string(kTunnelNameInvalid));
  return ServiceIdentity{std::string(name), std::string(kServicePrefix) + std::string(name)};
}

}  // namespace tovra::awg
