#pragma once
// The hardened download of one subscription document for one client
// identity: address checks, pinned connections, redirects followed by hand
// with every hop checked again, retries, one deadline and a capped body.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/version.h"
#include "desktop/http/header_map.h"
#include "desktop/state/store/app_state.h"
#include "desktop/subscriptions/download_environment.h"

namespace tovra::subscriptions {

using http::HeaderMap;

inline constexpr std::size_t kSubscriptionBodyLimit = 8 * 1024 * 1024;
using tovra::kProgramVersion;

struct SubscriptionHttpResponse {
  std::uint16_t status = 0;  // never 300..399
  HeaderMap headers;
  std::string body;
};

// The environment variable OS when set and valid UTF-8 (an empty value
// stays empty), else "Windows".
std::string device_os_name(const DownloadEnvironment& env = {});

// Appends `chunk` when the buffer stays within `limit`; otherwise appends
// nothing and fails with the download-limit text.
Status append_within_limit(std::string& buffer, std::string_view chunk, std::size_t limit);

// The request header fields of one attempt, in the order they are sent.
std::vector<std::pair<std::string, std::string>> subscription_request_headers(
    std::string_view user_agent, std::string_view client_user_agent, std::string_view device_id,
    bool device_id_allowed, const DownloadEnvironment& env);

// Blocks until the download ends (at the latest at the deadline). Retried
// attempts are logged to the application log in `paths.logs_dir`.
Result<SubscriptionHttpResponse> download_subscription(const state::AppPaths& paths, std::string_view url,
                                                       std::string_view user_agent,
                                                       std::string_view client_user_agent,
                                                       std::string_view device_id, bool send_device_id,
                                                       const DownloadEnvironment& env = {});

}  // namespace tovra::subscriptions
