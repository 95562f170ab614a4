#pragma once
// User-facing texts of the core configuration builders, kept in one place so
// that their wording is reviewed together.

#include <string_view>

#include "common/wgconf/conf_lines.h"
#include "desktop/servers/messages.h"
#include "desktop/servers/runnable_check.h"

namespace tovra::coreconfig::msg {

// sing-box configuration
inline constexpr std::string_view kServerOutboundInvalid = "server outbound is invalid";
// followed by the type
inline constexpr std::string_view kServerOutboundTypeNotAllowed =
    "server outbound type is not one this program runs: ";
inline constexpr std::string_view kProviderRootInvalid = "Stored sing-box provider root is invalid";
inline constexpr std::string_view kProviderSelectedTagMissing = "Selected sing-box provider outbound tag is missing";
inline constexpr std::string_view kAmneziaWgNeedsNativeEngine = "AmneziaWG requires the native AWG engine";
inline constexpr std::string_view kClashApiSecretUnavailable =
    "the control API secret could not be created: the system random source failed";

// provider sing-box outbound graph
inline constexpr std::string_view kProviderSelectedNeedsXray =
    "Selected provider outbound requires Xray/XHTTP and cannot run in sing-box: ";
inline constexpr std::string_view kProviderEntryNeedsTag = "Every sing-box provider outbound/endpoint must have a tag";
inline constexpr std::string_view kProviderDuplicateTag = "Duplicate sing-box provider outbound/endpoint tag: ";
inline constexpr std::string_view kProviderSelectedMissing = "Selected sing-box provider outbound is missing from the profile: ";
inline constexpr std::string_view kProviderMissingRefPrefix = "sing-box provider outbound '";
inline constexpr std::string_view kProviderMissingRefInfix = "' references missing outbound: ";
inline constexpr std::string_view kProviderCycle = "sing-box provider outbound dependency cycle: ";
inline constexpr std::string_view kProviderSelectorSearchTooLarge =
    "sing-box provider selector groups are too large to search for the route to: ";
// Prefix + selected + (HasType | Needs + cause + OfType) + type + Suffix:
// "Selected sing-box provider outbound 'a' needs 'b' of type 'tor', which a
// provider profile may not use".
inline constexpr std::string_view kProviderSelectedRefusedPrefix = "Selected sing-box provider outbound '";
inline constexpr std::string_view kProviderSelectedRefusedHasType = "' has type '";
inline constexpr std::string_view kProviderSelectedRefusedNeeds = "' needs '";
inline constexpr std::string_view kProviderSelectedRefusedOfType = "' of type '";
inline constexpr std::string_view kProviderSelectedRefusedSuffix = "', which a provider profile may not use";

// outbound sanitising and the WireGuard endpoint
inline constexpr std::string_view kTlsCertificateNotPem = "TLS certificate must be a PEM string or string array";
inline constexpr std::string_view kTlsCertificateArrayNotStrings = "TLS certificate array must contain only strings";
inline constexpr std::string_view kTlsCertificateNoPem =
    "Invalid TLS certificate in provider config: no PEM certificate found";
inline constexpr std::string_view kTlsCertificateNoEndMarker =
    "Invalid TLS certificate in provider config: missing PEM end marker";
inline constexpr std::string_view kTlsCertificateBadBase64 = "Invalid TLS certificate in provider config: invalid PEM base64";
inline constexpr std::string_view kTlsCertificateBadX509 = "Invalid TLS certificate in provider config: invalid X.509 data";
inline constexpr std::string_view kTlsCertificateTrailingX509 =
    "Invalid TLS certificate in provider config: trailing X.509 data";
inline constexpr std::string_view kWireGuardConfigInvalid = "WireGuard configuration is invalid";
inline constexpr std::string_view kWireGuardAddressMissing = "WireGuard endpoint address is missing";
inline constexpr std::string_view kWireGuardPrivateKeyInvalid = "WireGuard private key is missing or invalid";
inline constexpr std::string_view kWireGuardNoPeers = "WireGuard endpoint has no peers";
inline constexpr std::string_view kWireGuardPeerIncomplete = "WireGuard peer is incomplete";
inline constexpr std::string_view kWireGuardPreSharedKeyInvalid = "WireGuard pre-shared key is invalid";

// final check of the sing-box configuration; "sing-box " + context + suffix
inline constexpr std::string_view kSingBoxTagMissing = "sing-box outbound/endpoint tag is missing";
inline constexpr std::string_view kSingBoxDuplicateTag = "Duplicate sing-box outbound/endpoint tag: ";
inline constexpr std::string_view kSingBoxPrefix = "sing-box ";
inline constexpr std::string_view kSingBoxMissingRefInfix = " references missing outbound: ";
inline constexpr std::string_view kSingBoxInvalidRefSuffix = " has an invalid outbound reference";
inline constexpr std::string_view kSingBoxInvalidNestedSuffix = " has invalid nested logical rules";
inline constexpr std::string_view kRouteFinalInvalid = "sing-box route.final is invalid";
inline constexpr std::string_view kRouteRulesInvalid = "sing-box route.rules is invalid";
inline constexpr std::string_view kRouteRuleSetInvalid = "sing-box route.rule_set is invalid";
inline constexpr std::string_view kRuleSetDetourPrefix = "sing-box route.rule_set[";
inline constexpr std::string_view kDnsServerDetourPrefix = "sing-box dns.servers[";
inline constexpr std::string_view kInvalidDownloadDetourSuffix = "].download_detour is invalid";
inline constexpr std::string_view kInvalidDetourSuffix = "].detour is invalid";
// "sing-box provider " + type + " '" + label + suffix
inline constexpr std::string_view kProviderEntryPrefix = "sing-box provider ";
inline constexpr std::string_view kProviderInvalidDetourSuffix = "' has an invalid detour";
inline constexpr std::string_view kProviderNoOutboundsSuffix = "' has no outbounds";
inline constexpr std::string_view kProviderInvalidMemberSuffix = "' has an invalid outbound reference";
inline constexpr std::string_view kProviderInvalidDefaultSuffix = "' has an invalid default";
inline constexpr std::string_view kProviderDefaultNotMemberInfix = "' default is not one of its outbounds: ";

// Xray configuration
inline constexpr std::string_view kXrayProfileNoOutbounds = "Xray profile has no outbounds";
inline constexpr std::string_view kXraySelectedOutboundMissing = "Selected Xray outbound is missing from the profile";
inline constexpr std::string_view kXrayServerAddressInvalid = "Xray server address is invalid";
inline constexpr std::string_view kXrayProtocolNotSupported = "Xray protocol is not supported: ";
inline constexpr std::string_view kVlessUuidMissing = "VLESS UUID is missing";
inline constexpr std::string_view kVmessUuidMissing = "VMess UUID is missing";
// followed by the protocol name
inline constexpr std::string_view kXraySelectedProtocolNotAllowed =
    "Selected Xray outbound uses a protocol that this program does not run from a provider profile: ";

// the loopback SOCKS hop to a sidecar
inline constexpr std::string_view kLoopbackSocksAuthInvalid =
    "the sidecar SOCKS credentials must be 1 to 255 printable ASCII characters each";
inline constexpr std::string_view kLoopbackVlessIdInvalid = "the sidecar hop's VLESS id must be a UUID";

// Hysteria 2 configuration
inline constexpr std::string_view kHysteriaNotCompatible = "Server is not compatible with the official Hysteria 2 core";
inline constexpr std::string_view kHysteriaPortInvalid = "Hysteria SOCKS listener must use a valid loopback port";
inline constexpr std::string_view kHysteriaLinkInvalid = servers::msg::kHysteriaLinkInvalid;

// chained sing-box configuration
inline constexpr std::string_view kChainedDnsRulesMissing = "sing-box DNS rules are missing";
inline constexpr std::string_view kChainedRouteRulesMissing = "sing-box route rules are missing";

// AmneziaWG quick configuration and WireGuard routes
inline constexpr std::string_view kNotAmneziaWgProfile = "Server is not an AmneziaWG profile";
inline constexpr std::string_view kAwgQuickConfigMissing = "AmneziaWG quick config is missing";
inline constexpr std::string_view kAwgQuickConfigInvalid = "AmneziaWG quick config is invalid";
inline constexpr std::string_view kWireGuardHooksNotAllowed = wgconf::kHookCommandsNotAllowed;
inline constexpr std::string_view kWireGuardRouteInvalid = "invalid address in WireGuard interface or peer routes";

inline constexpr std::string_view kUtlsFingerprintUnknownPrefix = "uTLS fingerprint \"";
inline constexpr std::string_view kUtlsFingerprintUnknownSuffix =
    "\" is not known to the core; the default fingerprint \"chrome\" is used";
inline constexpr std::string_view kXhttpStreamOneWithDownload =
    "XHTTP mode \"stream-one\" cannot use separate download settings; choose another mode or remove them";

inline constexpr std::string_view kHysteria2ObfsPasswordMissing = servers::msg::kHysteria2ObfsPasswordMissing;
inline constexpr std::string_view kXrayEchConfigListNotBase64 = servers::kEchConfigListNotBase64;

}  // namespace tovra::coreconfig::msg
