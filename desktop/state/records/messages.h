#pragma once
// The user-facing texts of the application state (settings checks, durable
// files, connection prerequisites), kept together so the wording is
// reviewed in one place.

#include <string>
#include <string_view>

namespace tovra::state::msg {

// settings checks
inline constexpr std::string_view kTunMtuRange = "TUN MTU must be between 1280 and 9000";
inline constexpr std::string_view kMuxConcurrencyRange = "Mux concurrency must be between 1 and 1024";
inline constexpr std::string_view kExpiryDaysRange = "subscription expiry notification must be between 1 and 30 days";
inline constexpr std::string_view kUserAgentInvalid = "custom User-Agent is invalid";
inline constexpr std::string_view kLanCredentialsInvalid = "LAN proxy credentials are invalid";
inline constexpr std::string_view kFragmentPacketsInvalid = "fragment packet mode is invalid";
inline constexpr std::string_view kNoiseTypeInvalid = "noise type is invalid";
inline constexpr std::string_view kTunDnsCount = "TUN DNS must contain between one and four endpoints";
// Pieces around a label or value: "unsupported {label}: {value}", "{label} is invalid", ...
inline constexpr std::string_view kUnsupportedPrefix = "unsupported ";
inline constexpr std::string_view kIsInvalidSuffix = " is invalid";
inline constexpr std::string_view kHttpUrlRule = " must use HTTP or HTTPS with a valid host and no embedded credentials";
inline constexpr std::string_view kNotNumberOrRange = " must be a number or range";
inline constexpr std::string_view kDnsEndpointInvalidSuffix = " DNS endpoint is invalid";
inline constexpr std::string_view kDnsEndpointSchemes = " DNS endpoint must use https://, tls:// or quic://";
inline constexpr std::string_view kDnsEndpointNoHost = " DNS endpoint has no host";

// "{label} must be between {minimum} and {maximum}"
inline std::string between(std::string_view label, std::string_view minimum, std::string_view maximum) {
  return std::string(label) + " must be between " + std::string(minimum) + " and " + std::string(maximum);
}

// application routing and the LAN proxy
inline constexpr std::string_view kAppsModeUnsupportedPrefix = "unsupported application routing mode: ";
inline std::string app_rule_no_path(std::string_view rule) {
  return "application routing rule '" + std::string(rule) + "' has no executable path";
}
inline std::string appx_not_routable(std::string_view rule) {
  return "appx:// application identities cannot be routed by the Windows packet core; "
         "select a resolvable .exe executable instead (" +
         std::string(rule) + ")";
}
inline std::string app_rule_mode_unsupported(std::string_view rule, std::string_view mode) {
  return "application routing rule '" + std::string(rule) + "' has unsupported mode '" + std::string(mode) + "'";
}
inline constexpr std::string_view kVpnSelectedNeedsRule =
    "VPN-selected application routing requires at least one resolvable executable assigned to VPN; "
    "connection was kept unchanged";
inline std::string proxy_port_conflict(std::string_view port) {
  return "local proxy port " + std::string(port) + " conflicts with the Clash API port; choose different ports";
}
inline constexpr std::string_view kLanSharingNeedsAuth =
    "sharing the proxy with the local network requires a username and password";
inline constexpr std::string_view kLanAuthIncomplete = "LAN proxy authentication requires both a username and a password";
inline constexpr std::string_view kLanPasswordTooShort =
    "LAN proxy password must have at least 12 characters besides the blanks at its ends, not all the same";
inline std::string app_rule_not_installed(std::string_view rule) {
  return "application routing rule '" + std::string(rule) + "' must resolve to an installed absolute .exe path";
}
inline constexpr std::string_view kNoLanListenerPort = "no separate TCP port is available for the LAN proxy listener";

// the subscription address as a setting
inline constexpr std::string_view kSubscriptionUrlInvalid = "subscription URL is invalid";
inline constexpr std::string_view kSubscriptionUrlNotHttps = "subscription URL must use HTTPS";
inline constexpr std::string_view kSubscriptionUrlCredentials = "subscription URL must not contain credentials";
inline constexpr std::string_view kSubscriptionUrlNoHost = "subscription URL has no host";
inline constexpr std::string_view kSubscriptionUrlLocalHost = "subscription URL uses a local host";
inline constexpr std::string_view kSubscriptionUrlNoPort = "subscription URL has no usable port";

// connection prerequisites
// "AmneziaWG native engine does not implement {what}; switch ..."
inline std::string awg_unsupported(std::string_view what) {
  return "AmneziaWG native engine does not implement " + std::string(what) +
         "; switch that setting back to the global TUN baseline before connecting";
}
inline constexpr std::string_view kFakeDnsNeedsTunMode = "FakeDNS requires TUN mode";
inline constexpr std::string_view kFakeDnsNeedsHijack = "FakeDNS requires DNS hijacking";
inline constexpr std::string_view kFakeDnsNotOnAwg = "FakeDNS is not supported by the AmneziaWG engine";
inline constexpr std::string_view kTlsFragmentSingBoxOnly =
    "TLS fragmentation is supported only by native sing-box; turn off TLS fragmentation for this server";
inline constexpr std::string_view kUnsupportedTransport = "Unsupported transport in this profile";
inline constexpr std::string_view kUnsupportedTcpHeader = "Unsupported transport in this profile (TCP header)";
inline constexpr std::string_view kUnknownRoutingPreset = "unknown routing preset";

// durable files (the writer's own texts are platform/pending_file.h's)
// Why a state file is not read: its name holds a link.
inline constexpr std::string_view kStateFileIsLink = "it is a symbolic link";

// settings ranges
inline constexpr std::string_view kListenerPorts = "listener ports must be between 1024 and 65535";
inline constexpr std::string_view kTimeouts = "connection timeouts are outside the supported range";
inline constexpr std::string_view kLimits = "connection limits are outside the supported range";

// server selection
inline constexpr std::string_view kServerNotFound = "server not found";
inline constexpr std::string_view kSelectionNotPersisted = "server selection was not persisted: ";
inline constexpr std::string_view kRollbackSucceeded = "; rollback succeeded";
// The in-memory selection is always put back; the state files may not be
// when the transaction could not undo its own writes.
inline constexpr std::string_view kRollbackInMemoryOnly = "; rollback succeeded in memory only";

// staged commits
inline constexpr std::string_view kTargetMissing = "selected server is missing from the staged server pool";
inline constexpr std::string_view kNoProviderRouting = "selected server has no provider routing data for this profile";
inline constexpr std::string_view kFakeDnsNeedsTun = "FakeDNS requires TUN mode with DNS hijacking";
inline constexpr std::string_view kBadHwid = "backup HWID is invalid";
inline constexpr std::string_view kNoReplacement = "the staged state has no server that can replace the active connection";
inline constexpr std::string_view kPreviousUnavailable = "previous active server is unavailable";
inline constexpr std::string_view kLaunchAtLoginUpdateFailedPrefix = "launch-at-login update failed: ";
inline constexpr std::string_view kCommitFailedPrefix = "transaction commit failed: ";
inline constexpr std::string_view kRollbackNotPersisted = "; rollback restored runtime state but persistence failed: ";
inline constexpr std::string_view kRollbackRestoredConnection =
    "; rollback succeeded and the previous connection was restored";
inline constexpr std::string_view kPreviousNoLongerActive = "; previous connection is no longer active";
// A switch that failed while the old connection runs again: the interface's
// code, which the page translates, then why the new server failed.
inline constexpr std::string_view kSwitchPreviousActive = "server_switch_previous_active";
inline std::string switch_previous_active(std::string_view why) {
  return std::string(kSwitchPreviousActive) + ": " + std::string(why);
}

// the state transaction journal
inline constexpr std::string_view kJournalCorrupt =
    "runtime transaction journal is corrupt; automatic overwrite was blocked";
// A state file unreadable at start-up, kept under another name before the
// user's replacement is written.
inline std::string damaged_copy_kept(std::string_view file, std::string_view copy) {
  return std::string(file) + " could not be read at start-up; its former content was kept as " + std::string(copy);
}
inline std::string damaged_copy_failed(std::string_view file, std::string_view cause) {
  return "the unreadable " + std::string(file) + " could not be kept before it was replaced: " + std::string(cause);
}
inline constexpr std::string_view kJournalUnsupported = "runtime transaction journal has an unsupported format";
inline constexpr std::string_view kCaptureFailedPrefix = "failed to capture persistent file before transaction: ";
inline constexpr std::string_view kDurableRollbackSucceeded = "; durable rollback succeeded";
inline constexpr std::string_view kDurableRollbackFailed = "; durable rollback failed: ";

}  // namespace tovra::state::msg
