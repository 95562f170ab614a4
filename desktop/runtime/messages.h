#pragma once
// The user-facing texts of the connection runtime, kept together so the
// wording is reviewed in one place.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/text/text_table.h"

#include "common/version.h"
#include "platform/executable_file.h"
#include "platform/facility_names.h"
#include "platform/process_mode.h"

namespace tovra::runtime::msg {

// This library's texts (its constants, its functions and its rows).
#define TOVRA_TEXT_FILE "desktop/runtime/texts.inc"
#define TOVRA_TEXT_ROWS kRuntimeTextRows
#include "common/text/text_table_body.inc"

// ---- the connection start and the connect flow --------------------------------

// ---- the AmneziaWG start, its readiness check and its service --------------------

// The system proxy is set only after this check ("... before WinINet
// mutation" on Windows).
inline std::string proxy_checked() {
  return "full HTTPS request through local proxy succeeded before " +
         std::string(platform::system_proxy_interface_name()) + " mutation";
}
inline std::string local_proxy_failed(std::string_view detail) {
  return local_proxy_check_failed(proxy_not_changed(detail));
}
inline std::string started_message(std::string_view sidecar) {
  return sidecar.empty() ? std::string(kSingBoxStarted) : sing_box_with_sidecar_started(sidecar);
}

inline std::string proxy_restored_from_lease() {
  return "restored " + std::string(platform::system_proxy_name()) + " from startup lease";
}

// ---- core processes -----------------------------------------------------------

// Which bytes a core runs: where the system lets no memory file run, a
// private copy of the checked file takes the sealed copy's place.
inline std::string core_runs_from(std::string_view core, platform::ExecutableForm form) {
  std::string_view from = "its checked file";
  if (form == platform::ExecutableForm::sealed_memory) from = "a sealed memory copy of its checked file";
  if (form == platform::ExecutableForm::private_file) from = "a private file copy of its checked file";
  return std::string(core) + " runs from " + std::string(from);
}
// A core's start that failed because the core ended: the failure, then the
// last error line its run wrote, when it wrote one.
inline std::string with_core_error_line(std::string failure, std::string_view line) {
  if (!line.empty()) failure += ": " + std::string(line);
  return failure;
}

// ---- core failures ------------------------------------------------------------

// "sing-box stopped: {status}" and, with a diagnosis, ": {detail}".
inline std::string sing_box_stopped(std::string_view status, std::string_view detail) {
  return detail.empty() ? sing_box_stopped_status(status) : sing_box_stopped_diagnosed(status, detail);
}

// ---- the configuration check --------------------------------------------------

// A failed Xray test, by what failed; {cause} is Xray's innermost cause.
inline std::string xhttp_config_invalid(std::string_view cause) {
  return cause.empty() ? std::string(kXhttpConfigInvalid) : xhttp_config_invalid_because(cause);
}

// Any other failed Xray test: Xray's first error line.
inline std::string xray_config_invalid(std::string_view first_line) {
  return first_line.empty() ? std::string(kXrayConfigInvalid) : xray_config_invalid_with(first_line);
}

inline std::string tun_needs_elevation() { return std::string(kTunNeedsElevation); }

// ---- the server probes ----------------------------------------------------------

inline std::string ping_user_agent() { return "TovraDesktop/" + std::string(kProgramVersion); }

// ---- the tunnel probe and health check ----------------------------------------

}  // namespace tovra::runtime::msg
