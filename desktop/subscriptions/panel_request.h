#pragma once
// One HTTPS request to the maker's panel service: the panel's address with a
// path, the two client fields, one time limit for the whole request, and the
// subscription download's address checks (every answer of the lookup public,
// the connection pinned to them, no proxy, no redirect followed, the body
// capped). No retry: the caller reports the first failure.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/url/url.h"
#include "desktop/subscriptions/download_environment.h"

namespace tovra::subscriptions {

// Scheme and host of the panel service; the support report goes there too.
inline constexpr std::string_view kPanelBaseAddress = "https://panel.tovra.app";
inline constexpr std::size_t kPanelBodyLimit = 8 * 1024 * 1024;

struct PanelRequest {
  url::Url url;  // checked by panel_request
  std::chrono::milliseconds time_limit{8000};
  std::optional<std::string> json_body;  // POSTed when set; a GET otherwise
  bool read_body = true;                 // of a 2xx answer
  bool read_error_body = false;          // of any other answer too
};

struct PanelResponse {
  std::uint16_t status = 0;
  std::string body;  // empty unless read
};

// The panel's address (the environment's, else the built-in one) with
// `path`, checked by the subscription address rules; a failure is the whole
// text, its subject "panel".
Result<PanelRequest> panel_request(std::string_view path, std::chrono::milliseconds time_limit,
                                   const DownloadEnvironment& env);

// Blocks for at most the request's time limit. A failure's text is the
// client's detail, for the caller to put after its own prefix.
Result<PanelResponse> send_panel_request(const PanelRequest& request, const DownloadEnvironment& env);

}  // namespace tovra::subscriptions
