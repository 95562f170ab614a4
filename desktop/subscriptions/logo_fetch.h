#pragma once
// Logos the interface shows (catalog entries, the provider's own logo): the
// page loads no remote image, so the back end downloads a logo once over
// HTTPS with the provider background's address rules, proves it is a PNG,
// JPEG or WebP image of bounded size that decodes whole, and keeps it in a
// cache under the data folder keyed by the address's SHA-256. The page then
// reads the file through the asset protocol. Every failure is logged and
// answered with nothing, so the page keeps its stand-in icon.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "desktop/servers/provider_background.h"
#include "desktop/state/store/app_state.h"
#include "desktop/subscriptions/download_environment.h"

namespace tovra::subscriptions {

inline constexpr std::string_view kLogoCacheFolder = "logos";
inline constexpr std::size_t kLogoByteLimit = 1024 * 1024;
inline constexpr std::uint32_t kLogoSideLimit = 1024;
// A cached logo older than this is fetched again; the old file stays in use
// when that fails.
inline constexpr std::chrono::hours kLogoRefreshAge{24 * 7};
// Logos in use are written again every week, so one untouched for this long
// is no longer shown anywhere; it goes when another logo is fetched.
inline constexpr std::chrono::hours kLogoForgetAge{24 * 30};

// Length, format, header size within the limit, a bounded decode of the
// whole image that agrees with the header.
Result<servers::BackgroundFormat> verify_logo_image(std::string_view bytes);

// The absolute path of the cached logo for `url`, or nothing (logged).
std::optional<std::string> resolve_logo_image(const state::AppPaths& paths, std::string_view url,
                                              const DownloadEnvironment& env);

}  // namespace tovra::subscriptions
