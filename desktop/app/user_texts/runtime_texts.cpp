// The connection runtime's texts that reach the window: connect failures,
// the cores, the checks and probes, the upkeep.

#include <string>

#include "desktop/app/user_texts/user_texts.h"
#include "desktop/runtime/messages.h"
#include "desktop/runtime/upkeep_messages.h"

namespace tovra::app::user_texts {

void runtime_texts(TextList& list) {
  namespace msg = runtime::msg;
  // the connection start
  list.add(msg::kAwgNeedsElevation);
  list.add(msg::kAwgServiceUnavailable);
  list.add(msg::kAwgInterfaceUnavailable);
  list.add(msg::awg_leftover_removed("{tunnel}"));
  list.add(msg::awg_leftover_kept("{tunnel}", "{why}"));
  list.add(msg::kAwgLeftoverNeedsElevation);
  list.add(msg::awg_helper_place_untrusted("{path}"));
  list.add(msg::data_folder_foreign("{path}"));
  list.add(msg::data_folder_open_to_others("{path}"));
  list.add(msg::own_addresses_unreadable("{detail}"));
  list.add(msg::kHealthCheckUnavailable);
  list.add(msg::kConnectionControlsDisabled);
  list.add(msg::kNoServerPassed);
  list.add(msg::candidate_failed("{detail}"));
  // The rest names the system proxy of the OS: a value of its own.
  list.add(std::string(msg::kLocalProxyFailed) + "; {detail}");
  list.add(msg::tunnel_unreachable("{detail}"));
  list.add(std::string(msg::kAwgTunnelUnreachable) + " {detail}");
  list.add(msg::health_check_failed("{detail}"));
  list.add(msg::core_not_installed("{core}"));
  list.add(msg::sing_box_check_failed("{detail}"));
  list.add(msg::core_unavailable("{core}", "{path}"));
  list.add(msg::core_untrusted("{core}", "{path}"));
  list.add(msg::core_not_verified("{core}"));
  list.add(msg::core_integrity_failed("{core}"));
  list.add(msg::sidecar_did_not_start("{core}", "{cause}"));
  list.add(msg::sing_box_stopped("{detail}", ""));
  list.add_number(msg::local_port_in_use(65432, "{detail}"), "65432", "{port}");
  list.add(msg::xhttp_endpoint_rejected("{code}"));
  list.add(msg::xhttp_probe_failed("{category}"));
  // the configuration check
  list.add(msg::kServerNotSelected);
  list.add(msg::kServerNotFound);
  list.add(msg::kDataPlaneProbeFailed);
  list.add(msg::kHttpPingNeedsAwgTunnel);
  list.add(msg::core_file_not_found("{file}", "{path}"));
  list.add(msg::kXhttpConfigInvalid);
  list.add(msg::xhttp_config_invalid("{cause}"));
  list.add(msg::reality_config_invalid("{cause}"));
  list.add(msg::xray_config_invalid(""));
  list.add(msg::xray_config_invalid("{detail}"));
  list.add(msg::kHysteriaConfigInvalid);
  list.add(msg::kSingBoxCheckFailed);
  list.add(msg::kAwgConfigInvalid);
  list.add(msg::tun_adapter_active("{adapter}"));
  list.add(msg::kTunRoutesNotInspected);
  list.add(msg::tun_needs_elevation());
  // the checks and their transport failures
  list.add(msg::kHealthCheckTimedOut);
  list.add(msg::kHealthCheckNotStable);
  list.add(msg::kRequestTimedOut);
  list.add(msg::kDnsFailed);
  list.add(msg::kTlsFailed);
  list.add(msg::kTcpRefused);
  list.add(msg::kTcpReset);
  list.add(msg::kHostUnreachable);
  list.add(msg::kNetworkUnreachable);
  list.add(msg::kTcpAborted);
  list.add(msg::kClosedBeforeResponse);
  list.add(msg::kConnectFailed);
  list.add(msg::kNoUsableResponse);
  // the address check: one failure per address, joined by "; "
  list.add(msg::endpoint_failed("{url}", "{cause}"));
  list.add(msg::endpoint_returned("{url}", "{status}"));
  list.add(msg::kNoIpEchoEndpoint);
  // the upkeep
  list.add(msg::kAutoReconnecting);
  list.add(msg::auto_reconnect_failed("{cause}"));
}

}  // namespace tovra::app::user_texts
