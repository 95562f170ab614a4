#include "awg-service/service_identity.h"

#include <algorithm>

#include "awg-service/messages.h"
#include "common/text/text.h"

namespace tovra::awg {

bool is_valid_tunnel_name(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  const bool chars_ok = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '=' ||
           c == '+' || c == '.' || c == '-';
  });
  if (!chars_ok) return false;
  for (const std::string_view reserved : {"CON", "PRN", "AUX", "NUL"}) {
    if (text::iequals_ascii(name, reserved)) return false;
  }
  if (name.size() == 4 && (text::starts_with_ascii_ci(name, "COM") || text::starts_with_ascii_ci(name, "LPT")) &&
      name[3] >= '1' && name[3] <= '9') {
    return false;
  }
  return true;
}

Result<ServiceIdentity> service_identity(std::string_view config_path) {
  const std::size_t slash = config_path.find_last_of("/\\");
  std::string_view file = slash == std::string_view::npos ? config_path : config_path.substr(slash + 1);
  std::string_view name;
  for (const std::string_view ending : {".conf.dpapi", ".conf"}) {
    if (file.size() > ending.size() && file.ends_with(ending)) {
      name = file.substr(0, file.size() - ending.size());
      break;
    }
  }
  if (name.empty()) return fail("configuration file name does not end in .conf");
  if (!is_valid_tunnel_name(name)) return fail(std::string(kTunnelNameInvalid));
  return ServiceIdentity{std::string(name), std::string(kServicePrefix) + std::string(name)};
}

}  // namespace tovra::awg
