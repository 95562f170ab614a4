#pragma once
// The user-facing texts of the connection runtime, kept together so the
// wording is reviewed in one place.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/version.h"
#include "platform/executable_file.h"
#include "platform/facility_names.h"
#include "platform/process_mode.h"

namespace tovra::runtime::msg {

// ---- the connection start and the connect flow --------------------------------

// ---- the AmneziaWG start, its readiness check and its service --------------------

inline constexpr std::string_view kNoSecondLoopbackPort =
    "no second free port on 127.0.0.1 for the sidecar's hop";
inline constexpr std::string_view kAwgNeedsElevation = "AmneziaWG needs administrator privileges";
inline std::string awg_connect_preflight(std::string_view server, std::uint64_t generation) {
  return "AmneziaWG connect preflight server=" + std::string(server) + " generation=" + std::to_string(generation);
}
inline constexpr std::string_view kAwgServiceStarted = "AmneziaWG service started";
inline constexpr std::string_view kAwgServiceStopped = "AmneziaWG service stopped";
inline constexpr std::string_view kAwgStopFailed = "AmneziaWG service could not be stopped";
inline constexpr std::string_view kAwgServiceUnavailable = "AmneziaWG service is unavailable";
inline constexpr std::string_view kAwgInterfaceUnavailable = "AmneziaWG interface is unavailable";
inline std::string awg_addresses_unreported() {
  return std::string(platform::operating_system_name()) + " did not report the AmneziaWG interface addresses";
}
inline constexpr std::string_view kAwgAddressesNotReady = "configured AmneziaWG interface addresses are not ready";
inline std::string awg_routes_unreported() {
  return std::string(platform::operating_system_name()) + " did not report the AmneziaWG route table";
}
inline constexpr std::string_view kAwgRoutesNotReady = "configured AmneziaWG peer routes are not ready";
// The interface is up but the server never answered its handshake.
inline constexpr std::string_view kAwgNoHandshake =
    "the AmneziaWG server answered no handshake, so nothing passes through the tunnel; check the server's address, "
    "its keys and its obfuscation settings (Jc, S1-S4, H1-H4)";
inline std::string awg_handshake_stale(std::uint64_t age_sec, std::uint64_t max_age_sec) {
  return "the AmneziaWG server's latest handshake was " + std::to_string(age_sec) + " s ago, longer than the " +
         std::to_string(max_age_sec) + " s a WireGuard session lasts, and no new one came: nothing passes through "
         "the tunnel";
}
// A full tunnel whose DNS servers the system would not use.
inline std::string awg_full_tunnel_dns_unsettable(std::string_view why) {
  return "this AmneziaWG server takes all traffic and names its DNS servers, but they cannot be set on this "
         "system (" + std::string(why) + "), so every name lookup would go to the local network's resolver outside "
         "the tunnel; the tunnel is not started. Enable systemd-resolved (systemctl enable --now systemd-resolved), "
         "or remove the DNS line from the server's configuration to use the system's resolver";
}
// A tunnel service of an earlier run of the program, found running.
inline std::string awg_leftover_removed(std::string_view tunnel) {
  return "a left-over AmneziaWG tunnel service (" + std::string(tunnel) + ") of an earlier run was found and removed";
}
inline std::string awg_leftover_kept(std::string_view tunnel, std::string_view why) {
  return "a left-over AmneziaWG tunnel service (" + std::string(tunnel) +
         ") of an earlier run is still running and carries traffic; " + std::string(why);
}
inline constexpr std::string_view kAwgLeftoverNeedsElevation =
    "restart Tovra with administrator privileges to remove it";
inline constexpr std::string_view kAwgConfigDirInvalid = "AmneziaWG config directory is invalid";
// The helper runs with administrator rights: only from where no one else can
// swap it.
inline std::string awg_helper_place_untrusted(std::string_view path) {
  return "the AmneziaWG helper " + std::string(path) +
         " is in a folder that other users can change, so it is not run with administrator rights; put Tovra in "
         "a folder that only administrators can change (such as Program Files on Windows, or /usr/local on Linux)";
}
// What the cores and the tunnel helper read is written with those rights:
// never into a folder another user could change or plant links in.
inline std::string data_folder_foreign(std::string_view path) {
  return "No connection is started with administrator rights on a data folder of another user: " +
         std::string(path) + " belongs to someone else; run Tovra as that user, or with a data folder of its own";
}
inline std::string data_folder_open_to_others(std::string_view path) {
  return "No connection is started with administrator rights on a data folder that other users can change: " +
         std::string(path) +
         " or a folder above it is open to them; run Tovra with a data folder that only administrators can change";
}
inline std::string awg_helper_failed(std::string_view word) { return "AmneziaWG " + std::string(word) + " failed"; }
inline constexpr std::string_view kHealthCheckUnavailable = "tunnel health check is not available in this build";
inline std::string own_addresses_unreadable(std::string_view detail) {
  return "LAN sharing was not started: the addresses of this computer could not be read to keep them out of reach "
         "of the local network (" + std::string(detail) + ")";
}
inline constexpr std::string_view kConnectionControlsDisabled = "Connection controls are disabled in safe UI QA mode";
inline constexpr std::string_view kNoServerPassed = "No server passed the HTTPS connection check";
inline constexpr std::string_view kConnectCommandReceived = "connect command received";
// A connect for the connection already running, which keeps running.
inline constexpr std::string_view kAlreadyConnected =
    "connect command received for the connection already running; it is kept";
inline constexpr std::string_view kCandidateFailed = "candidate server failed HTTP GET before switch";
inline constexpr std::string_view kLocalProxyFailed = "local proxy opened, but a full HTTPS request through it failed";
inline constexpr std::string_view kTunnelUnreachable = "sing-box started but internet is not reachable through the tunnel:";
inline constexpr std::string_view kAwgTunnelUnreachable =
    "AmneziaWG started but internet is not reachable through the tunnel:";
inline constexpr std::string_view kCandidateSidecarMissing = "candidate sidecar is missing";
// The system proxy is set only after this check ("... before WinINet
// mutation" on Windows).
inline std::string proxy_checked() {
  return "full HTTPS request through local proxy succeeded before " +
         std::string(platform::system_proxy_interface_name()) + " mutation";
}
inline constexpr std::string_view kHealthCheckOk = "post-start health check ok";
inline std::string candidate_failed(std::string_view detail) {
  return std::string(kCandidateFailed) + ": " + std::string(detail);
}
inline std::string candidate_exited(std::string_view status) {
  return std::string(kCandidateFailed) + ": candidate process exited (" + std::string(status) + ")";
}
inline std::string local_proxy_failed(std::string_view detail) {
  return std::string(kLocalProxyFailed) + "; " + std::string(platform::system_proxy_short_name()) +
         " was not changed: " + std::string(detail);
}
inline std::string tunnel_unreachable(std::string_view detail) {
  return std::string(kTunnelUnreachable) + " " + std::string(detail);
}
inline std::string health_check_failed(std::string_view detail) {
  return "post-start health check failed: " + std::string(detail);
}
inline std::string core_not_installed(std::string_view core) { return std::string(core) + " core is not installed"; }
inline std::string sing_box_check_failed(std::string_view diagnosis) {
  return "sing-box check failed: " + std::string(diagnosis);
}
inline std::string xray_check_failed_log(std::string_view line) { return "Xray config check failed: " + std::string(line); }
inline std::string connect_preflight(std::string_view server, std::string_view mode, std::string_view config) {
  return "connect preflight server=" + std::string(server) + " mode=" + std::string(mode) +
         " config=" + std::string(config);
}
// A TUN start whose sidecar server name did not resolve beforehand: the
// start goes on (the sidecar resolves it itself).
inline std::string sidecar_host_unresolved_log(std::string_view host, std::string_view why) {
  return "sidecar server " + std::string(host) + " not resolved before the start (" + std::string(why) +
         "): only the sidecar's process keeps its connections out of the tunnel";
}
inline std::string connect_failed_log(std::string_view error) { return "connect failed: " + std::string(error); }
// The step a start or a teardown failed at, for the log: the user reads the
// failure's own text, whoever reads the log also where it came from.
inline std::string step_failed_log(std::string_view procedure, std::string_view step, std::string_view error) {
  return std::string(procedure) + " failed at step \"" + std::string(step) + "\": " + std::string(error);
}
inline constexpr std::string_view kConnectionStart = "connection start";
inline constexpr std::string_view kConnectionTeardown = "connection teardown";
inline std::string proxy_restore_failed(std::string_view cause) {
  return "failed to restore " + std::string(platform::system_proxy_name()) + ": " + std::string(cause);
}
inline constexpr std::string_view kUserDisconnect = "user disconnect";
inline std::string started_message(std::string_view sidecar) {
  return sidecar.empty() ? std::string("sing-box started") : "sing-box + " + std::string(sidecar) + " started";
}

// "failed to remove Windows proxy lease {file}: {cause}"
inline std::string proxy_lease_not_removed(std::string_view file, std::string_view cause) {
  return "failed to remove Windows proxy lease " + std::string(file) + ": " + std::string(cause);
}
// "unresolved Windows proxy lease exists at {file}"
inline std::string proxy_lease_exists(std::string_view file) {
  return "unresolved Windows proxy lease exists at " + std::string(file);
}
inline constexpr std::string_view kProxyLeaseNoParent = "Windows proxy lease path has no parent directory";
// Appended to the error of a proxy change whose rollback failed too.
inline std::string proxy_rollback_failed(std::string_view cause) {
  return "; proxy rollback failed: " + std::string(cause);
}
inline std::string proxy_not_restored() {
  return std::string(platform::system_proxy_name()) + " could not be restored; connection start was cancelled";
}
// A lease file left by an earlier run, put back at the start-up or at a connect.
inline std::string proxy_lease_unreadable(std::string_view file, std::string_view cause) {
  return "failed to read Windows proxy lease " + std::string(file) + ": " + std::string(cause);
}
inline std::string proxy_lease_invalid(std::string_view file, std::string_view cause) {
  return "invalid Windows proxy lease " + std::string(file) + ": " + std::string(cause);
}
inline std::string proxy_lease_version(std::string_view version, std::string_view file) {
  return "unsupported Windows proxy lease version " + std::string(version) + " at " + std::string(file);
}
inline std::string proxy_restored_from_lease() {
  return "restored " + std::string(platform::system_proxy_name()) + " from startup lease";
}
inline std::string proxy_recovery_failed_prefix() {
  return "failed to recover " + std::string(platform::system_proxy_name()) + ": ";
}

// Texts of a core program that cannot be used; {core} is its display name.
inline std::string core_unavailable(std::string_view core, std::string_view path) {
  return std::string(core) + " core is unavailable: " + std::string(path);
}
inline std::string core_untrusted(std::string_view core, std::string_view path) {
  return std::string(core) + " core is in a place other users can change: " + std::string(path);
}
inline std::string core_not_verified(std::string_view core) {
  return std::string(core) + " core could not be verified";
}
inline std::string core_integrity_failed(std::string_view core) {
  return std::string(core) + " core failed the release integrity check";
}

// ---- core processes -----------------------------------------------------------

// "{core} process started pid={pid}", logged for every connection core.
inline std::string core_process_started(std::string_view core, std::int64_t pid) {
  return std::string(core) + " process started pid=" + std::to_string(pid);
}
// Which bytes a core runs: where the system lets no memory file run, a
// private copy of the checked file takes the sealed copy's place.
inline std::string core_runs_from(std::string_view core, platform::ExecutableForm form) {
  std::string_view from = "its checked file";
  if (form == platform::ExecutableForm::sealed_memory) from = "a sealed memory copy of its checked file";
  if (form == platform::ExecutableForm::private_file) from = "a private file copy of its checked file";
  return std::string(core) + " runs from " + std::string(from);
}
inline std::string sidecar_did_not_start(std::string_view core, std::string_view cause) {
  return std::string(core) + " did not start: " + std::string(cause);
}
inline std::string sing_box_exited_before_listener(std::uint16_t port, std::string_view status) {
  return "sing-box exited before opening mixed proxy listener 127.0.0.1:" + std::to_string(port) + ": " +
         std::string(status);
}
inline std::string sing_box_exited_before_interface(std::string_view alias, std::string_view status) {
  return "sing-box exited before bringing up the " + std::string(alias) + " interface: " + std::string(status);
}
inline std::string sing_box_exited_during_health_check(std::string_view status) {
  return "sing-box exited during the tunnel health check: " + std::string(status);
}
// A core's start that failed because the core ended: the failure, then the
// last error line its run wrote, when it wrote one.
inline std::string with_core_error_line(std::string failure, std::string_view line) {
  if (!line.empty()) failure += ": " + std::string(line);
  return failure;
}
inline std::string sing_box_not_inspected(std::string_view cause) {
  return "failed to inspect sing-box process: " + std::string(cause);
}
// The two answer bytes as "[5, 255]".
inline std::string unexpected_socks_greeting(unsigned first, unsigned second) {
  return "unexpected SOCKS5 greeting response: [" + std::to_string(first) + ", " + std::to_string(second) + "]";
}
inline constexpr std::string_view kSocksCredentialsRefused = "the mixed proxy listener refused the SOCKS5 credentials";
inline std::string mixed_listener_not_ready(std::uint16_t port, std::string_view cause) {
  return "mixed proxy listener did not become ready on 127.0.0.1:" + std::to_string(port) + ": " + std::string(cause);
}
// The mixed listener answered, but from another program than the core
// just started (a local user who took the port first, say).
inline std::string listener_not_the_core(std::uint16_t port) {
  return "127.0.0.1:" + std::to_string(port) + " is answered by another program, not the core just started";
}
inline std::string ping_proxy_not_open(std::uint16_t port, std::string_view cause) {
  return "local ping proxy did not open 127.0.0.1:" + std::to_string(port) + ": " + std::string(cause);
}
// Why a wait ended early: "the process exited (exit code: 1)".
inline std::string process_exited(std::string_view status) {
  return "the process exited (" + std::string(status) + ")";
}
inline std::string local_port_in_use(std::uint16_t port, std::string_view cause) {
  return "local proxy port " + std::to_string(port) + " is already used by another application: " +
         std::string(cause);
}
inline constexpr std::string_view kStagedConfigNoName = "the configuration path has no file name";
// A plan whose files are not the ones its engine runs: a fault of the program.
inline constexpr std::string_view kFilesDoNotMatchEngine = "the connection files do not match the engine";

// ---- core failures ------------------------------------------------------------

inline constexpr std::string_view kCacheFileDenied =
    "sing-box cannot open its cache database. Tovra now stores cache.db inside the app config directory; restart "
    "the app and try again.";
inline constexpr std::string_view kDeprecatedTunFields =
    "sing-box 1.13 rejected deprecated TUN address fields. Tovra now uses only inbound.address; regenerate config "
    "with Round10.";
// sing-box built without its WireGuard part (the with_wireguard tag), given a
// WireGuard server.
inline constexpr std::string_view kSingBoxWithoutWireGuard =
    "WireGuard servers need a sing-box built with WireGuard, and this sing-box was built without it; use a sing-box "
    "release build (they include WireGuard), or rebuild the cores with scripts/cores.sh once the module "
    "github.com/sagernet/wireguard-go can be downloaded (see the README's \"Outside cores\")";
inline constexpr std::string_view kLegacySpecialOutbounds =
    "sing-box 1.13 rejected legacy special outbounds block/dns. Tovra now uses route actions reject/hijack-dns.";
// "sing-box stopped: {status}" and, with a diagnosis, ": {detail}".
inline std::string sing_box_stopped(std::string_view status, std::string_view detail) {
  std::string text = "sing-box stopped: " + std::string(status);
  if (!detail.empty()) text += ": " + std::string(detail);
  return text;
}
inline std::string sidecar_stopped(std::string_view name, std::string_view status) {
  return std::string(name) + " stopped: " + std::string(status);
}
inline constexpr std::string_view kXhttpProbeSuffix =
    " The profile was kept unchanged and this server was marked unavailable; select another configured server.";
inline std::string xhttp_endpoint_rejected(std::string_view code) {
  return "XHTTP endpoint was rejected by the provider server or reverse proxy (HTTP " + std::string(code) + ")." +
         std::string(kXhttpProbeSuffix);
}
inline std::string xhttp_probe_failed(std::string_view category) {
  return "XHTTP data-plane probe failed (" + std::string(category) + ")." + std::string(kXhttpProbeSuffix);
}

// ---- the configuration check --------------------------------------------------

inline constexpr std::string_view kServerNotSelected = "server not selected";
inline constexpr std::string_view kServerNotFound = "server not found";
inline constexpr std::string_view kDataPlaneProbeFailed =
    "Server data-plane probe failed; the server was marked unavailable";
// The HTTP methods cannot reach an AmneziaWG server without its tunnel.
inline constexpr std::string_view kHttpPingNeedsAwgTunnel = "HTTP GET requires a running AmneziaWG tunnel";
// "{file} not found: {path}" ("sing-box.exe not found: ..." on Windows).
inline std::string core_file_not_found(std::string_view file, std::string_view path) {
  return std::string(file) + " not found: " + std::string(path);
}
inline constexpr std::string_view kXhttpConfigInvalid = "XHTTP configuration is invalid";
// A failed Xray test, by what failed; {cause} is Xray's innermost cause.
inline std::string xhttp_config_invalid(std::string_view cause) {
  std::string text(kXhttpConfigInvalid);
  if (!cause.empty()) text += ": " + std::string(cause);
  return text;
}
inline std::string reality_config_invalid(std::string_view cause) {
  return "REALITY configuration is invalid: " + std::string(cause);
}
// {kind}: "geosite" or "geoip".
inline std::string xray_rule_data_unavailable(std::string_view kind, std::string_view cause) {
  return "Xray could not load the " + std::string(kind) + " data of the routing rules: " + std::string(cause);
}
// A list file that Xray's configuration reads and its asset folder lacks.
inline std::string xray_asset_unavailable(std::string_view file, std::string_view folder) {
  return "Xray needs the rule list " + std::string(file) + " in " + std::string(folder) +
         ", and the program has no address to download it from";
}
inline std::string xray_asset_not_fetched(std::string_view file, std::string_view folder, std::string_view why) {
  return "Xray needs the rule list " + std::string(file) + " in " + std::string(folder) +
         ", and it could not be downloaded: " + std::string(why);
}

// Any other failed Xray test: Xray's first error line.
inline std::string xray_config_invalid(std::string_view first_line) {
  std::string text = "Xray configuration is invalid";
  if (!first_line.empty()) text += ": " + std::string(first_line);
  return text;
}
inline std::string xray_validation_failed(std::string_view first_line) {
  return "Xray validation failed: " + std::string(first_line);
}
inline constexpr std::string_view kHysteriaConfigInvalid = "Hysteria configuration is invalid";
inline constexpr std::string_view kSingBoxCheckOk = "sing-box check OK";
inline std::string sidecar_check_ok(std::string_view sidecar) { return std::string(sidecar) + " + sing-box check OK"; }
// A failed sing-box check whose error output gives no diagnosis.
inline constexpr std::string_view kSingBoxCheckFailed = "sing-box rejected the configuration without giving a reason";
inline constexpr std::string_view kAwgCheckOk = "AmneziaWG check OK";
inline constexpr std::string_view kAwgConfigInvalid = "AmneziaWG configuration is invalid";
inline constexpr std::string_view kAwgTextUncheckable =
    "AmneziaWG configuration cannot be checked in this host: it does not read the machine's routes";
inline constexpr std::string_view kWireGuardEndpointUncheckable =
    "WireGuard endpoint cannot be checked in this host: it does not read the machine's routes";

// The TUN preflight; {adapter} is the refused adapter's name.
inline std::string tun_adapter_active(std::string_view adapter) {
  return "another VPN/TUN adapter is active (" + std::string(adapter) +
         "); disconnect it before starting Tovra TUN to avoid routing blackholes";
}
inline constexpr std::string_view kTunRoutesNotInspected =
    "Tovra could not inspect active Windows routes before TUN startup; connection was kept unchanged";
// The advice names the OS's own way (administrator rights on Windows, the
// network capability on Linux); the text's start stays the same.
inline constexpr std::string_view kTunNeedsElevationStart = "TUN needs administrator privileges to create the ";
inline std::string tun_needs_elevation() {
  return std::string(kTunNeedsElevationStart) + std::string(platform::tunnel_privilege_advice());
}

// ---- the server probes ----------------------------------------------------------

// The HTTP pings through a loopback proxy; {target} is the check address.
inline constexpr std::string_view kNoPingTarget = "no check target is configured";
inline constexpr std::string_view kNoTimeForPing = "no time was left for the check";
inline std::string unsupported_ping_scheme(std::string_view scheme) {
  return "unsupported ping URL scheme: " + std::string(scheme);
}
inline std::string ping_url_without_host(std::string_view target) {
  return "ping URL has no host: " + std::string(target);
}
inline std::string ping_invalid_proxy(std::string_view target, std::string_view cause) {
  return std::string(target) + ": invalid local SOCKS proxy: " + std::string(cause);
}
inline std::string ping_client_setup_failed(std::string_view target, std::string_view cause) {
  return std::string(target) + ": HTTP client setup failed: " + std::string(cause);
}
inline std::string ping_request_failed(std::string_view target, std::string_view cause) {
  return std::string(target) + ": proxy request failed: " + std::string(cause);
}
// "{target}: HTTP status 404 Not Found"
inline std::string ping_http_status(std::string_view target, std::string_view status_text) {
  return std::string(target) + ": HTTP status " + std::string(status_text);
}
inline std::string ping_user_agent() { return "TovraDesktop/" + std::string(kProgramVersion); }

// A probe's own failures, before or beside its request.
inline constexpr std::string_view kNoProbeCoreLocations = "no core locations were given to the probe";
inline constexpr std::string_view kProbeControlApiOff = "the control API is off";
inline constexpr std::string_view kXrayRefusedPingConfig = "Xray rejected the XHTTP ping configuration";
inline std::string ping_listener_failed(std::uint16_t port, std::string_view cause) {
  return "local HTTP ping proxy listener failed on 127.0.0.1:" + std::to_string(port) + ": " + std::string(cause);
}
// A failed Xray ping with what its log says went wrong ("tls", "http-403", ...).
inline std::string with_xray_runtime_category(std::string_view failure, std::string_view category) {
  return std::string(failure) + "; Xray runtime category: " + std::string(category);
}
inline constexpr std::string_view kProbeDidNotRun = "probe did not run";
inline constexpr std::string_view kProbeFailed = "probe failed";
inline constexpr std::string_view kNoTunnelHealthCheck = "no tunnel health check";
inline constexpr std::string_view kProbeResolveFailed = "resolve failed";
inline constexpr std::string_view kNotAnIpv4Destination = "not an IPv4 destination";
inline constexpr std::string_view kNoIpEchoEndpoint = "no IP-echo endpoint is configured";

inline std::string head_probe_host_invalid(std::string_view address) {
  return "server address is neither a host name nor an IP address: " + std::string(address);
}

// ---- the tunnel probe and health check ----------------------------------------

// "invalid local SOCKS proxy: {cause}"
inline std::string invalid_local_socks_proxy(std::string_view cause) {
  return "invalid local SOCKS proxy: " + std::string(cause);
}
// A libcurl handle that could not be made or set up: its own text.
inline std::string http_client_not_built(std::string_view cause) {
  return "HTTP client could not be built: " + std::string(cause);
}
inline constexpr std::string_view kInsecureRedirect = "HTTPS check redirected to an insecure destination";
inline constexpr std::string_view kSocketAddressesMissing = "Windows did not report the HTTP socket addresses";
inline std::string interface_unavailable(std::string_view alias) {
  return std::string(alias) + " interface is unavailable";
}
inline std::string route_outside_interface(std::string_view alias) {
  return "HTTP response used a route outside the " + std::string(alias) + " interface";
}
inline constexpr std::string_view kNoHealthCheckTarget = "no health check target is configured";
// "HTTP {}": the status code and its reason phrase ("HTTP 204 No Content").
inline std::string http_status_outcome(std::string_view status_text) { return "HTTP " + std::string(status_text); }
// The reasons of a transport failure.
inline constexpr std::string_view kRequestTimedOut = "request timed out";
inline constexpr std::string_view kDnsFailed = "DNS resolution failed";
inline constexpr std::string_view kTlsFailed = "TLS handshake failed";
inline constexpr std::string_view kTcpRefused = "TCP connection refused";
inline constexpr std::string_view kTcpReset = "TCP connection reset";
inline constexpr std::string_view kHostUnreachable = "host unreachable";
inline constexpr std::string_view kNetworkUnreachable = "network unreachable";
inline constexpr std::string_view kTcpAborted = "TCP connection aborted";
inline constexpr std::string_view kClosedBeforeResponse = "connection closed before HTTP response";
inline constexpr std::string_view kConnectFailed = "connection to the check destination failed";
inline constexpr std::string_view kNoUsableResponse = "no usable HTTP response";
// "{reason} (OS {code})"
inline std::string with_os_code(std::string_view reason, long code) {
  return std::string(reason) + " (OS " + std::to_string(code) + ")";
}
inline constexpr std::string_view kHealthCheckTimedOut = "health check timed out";
inline constexpr std::string_view kHealthCheckNotStable = "health check did not stay online long enough";

}  // namespace tovra::runtime::msg
