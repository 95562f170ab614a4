#pragma once
// The user-facing texts of the connection runtime, kept together so the
// wording is reviewed in one place.

#include <string>
#include <string_view>

namespace tovra::runtime::msg {

inline constexpr std::string_view kRuntimeUnavailable = "the connection runtime is not available in this build";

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
inline constexpr std::string_view kProxyNotRestored =
    "Windows system proxy could not be restored; connection start was cancelled";

// Texts of a core program that cannot be used; {core} is its display name.
inline std::string core_unavailable(std::string_view core, std::string_view path) {
  return std::string(core) + " core is unavailable: " + std::string(path);
}
inline std::string core_not_verified(std::string_view core) {
  return std::string(core) + " core could not be verified";
}
inline std::string core_integrity_failed(std::string_view core) {
  return std::string(core) + " core failed the release integrity check";
}

// The TUN preflight; {adapter} is the refused adapter's name.
inline std::string tun_adapter_active(std::string_view adapter) {
  return "another VPN/TUN adapter is active (" + std::string(adapter) +
         "); disconnect it before starting Tovra TUN to avoid routing blackholes";
}
inline constexpr std::string_view kTunRoutesNotInspected =
    "Tovra could not inspect active Windows routes before TUN startup; connection was kept unchanged";
inline constexpr std::string_view kTunNeedsElevation =
    "TUN needs administrator privileges to create the Windows tunnel interface. Restart Tovra as administrator or "
    "switch to Proxy mode.";

}  // namespace tovra::runtime::msg
