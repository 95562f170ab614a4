#pragma once
// A provider's background image: checked against its contract, served from
// the cache under the data folder (keyed by the image's SHA-256), or
// downloaded once over HTTPS with the subscription download's address rules,
// verified and published into the cache by rename. Every failure is logged
// and answered with nothing, so the interface keeps its own background.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/url/url.h"
#include "desktop/servers/provider_background.h"
#include "desktop/state/store/app_state.h"
#include "desktop/subscriptions/download_environment.h"

namespace tovra::subscriptions {

inline constexpr std::string_view kBackgroundCacheFolder = "provider-backgrounds";
inline constexpr std::size_t kBackgroundByteLimit = 8 * 1024 * 1024;

Status validate_provider_background_url(const url::Url& url);
// The contract checks of the background description, in order; the first failure.
Status check_provider_background_spec(const servers::ProviderBackgroundSpec& spec);

// A valid cached file for the description; damaged or mislabelled files
// met on the way are deleted.
std::optional<std::filesystem::path> read_background_cache(const std::filesystem::path& folder,
                                                           const servers::ProviderBackgroundSpec& spec);
Result<std::filesystem::path> write_background_cache(std::string_view bytes,
                                                     const servers::ProviderBackgroundSpec& spec,
                                                     const std::filesystem::path& folder);

// One public file over HTTPS by the background's road: the subscription
// download's address checks at every hop, at most five redirects, a 200
// answer only, and the background's texts ("provider background ..."),
// which other callers re-head.
struct PublicDownloadRules {
  std::size_t byte_limit = kBackgroundByteLimit;
  // The whole download; none: 30 s, or the environment's deadline when
  // that is shorter.
  std::optional<std::chrono::milliseconds> deadline;
  // Each request; none: the environment's.
  std::optional<std::chrono::milliseconds> request_limit;
  std::string accept = "image/webp,image/png,image/jpeg";
};
Result<std::string> download_public_file(std::string_view url, const DownloadEnvironment& env,
                                         const PublicDownloadRules& rules);

// The image bytes from the description's URL (at most five redirects), no
// more than `byte_limit` of them.
Result<std::string> download_provider_background(std::string_view url, const DownloadEnvironment& env,
                                                 std::size_t byte_limit = kBackgroundByteLimit);

// The absolute path of the cached image, or nothing (logged unless the
// description is merely disabled). Once it has one, the cache keeps only
// that image.
std::optional<std::string> resolve_provider_background(const state::AppPaths& paths,
                                                       const servers::ProviderBackgroundSpec& spec,
                                                       const DownloadEnvironment& env);

}  // namespace tovra::subscriptions
