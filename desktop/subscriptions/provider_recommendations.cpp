/*
 * Builds and sends two requests to the panel: one fetches the recommendation catalogue as JSON,
 * the other reports an event about an entry. Both go through panel_request and then
 * send_panel_request, and both turn a failed send and a non-success status into separate messages.
 * The event body is checked and built by its own function first, so a bad argument ends the call
 * before a request is prepared.
 */
#include "desktop/subscriptions/provider_recommendations.h"

#include <algorithm>
#include <array>
#include <utility>

#include "common/json/reader.h"
#include "common/net/http_status.h"
#include "common/text/text.h"
#include "desktop/subscriptions/messages.h"
#include "desktop/subscriptions/panel_request.h"

namespace tovra::subscriptions {
namespace {

constexpr std::size_t kIdLimit = 120;
constexpr std::array<std::string_view, 2> kEventTypes = {"click", "impression"};
constexpr std::array<std::string_view, 3> kTargets = {"telegram", "card", "site"};
constexpr std::array<std::string_view, 2> kPlacements = {"home", "catalog"};

// ASCII only and independent of the locale; the bytes of other UTF-8 characters are refused.
bool is_id_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view value) {
  return std::find(words.begin(), words.end(), value) != words.end();
}

}  // namespace

Result<json::Value> fetch_recommendations(const DownloadEnvironment& env) {
  TOVRA_ASSIGN(const PanelRequest request, panel_request(kRecommendationsPath, kRecommendationsTimeLimit, env));
  auto response = send_panel_request(request, env);
  if (!response) return fail(msg::recommendations_failed(response.error().message));
  if (!net::is_success_status(response->status)) return fail(msg::recommendations_status(net::http_status_text(response->status)));
  // A body that is not JSON comes back as the parser's own error, without the recommendations
  // message that the two failures above get.
  return json::parse(response->body);
}

Result<std::string> recommendation_event_body(std::string_view recommendation_id, std::string_view event_type,
                                              std::string_view target, std::string_view placement) {
  const std::string_view id = text::trim(recommendation_id);
  // Measured in bytes after trimming: " ab-1 " passes as "ab-1", while "a b" fails on its inner
  // space. The empty test is needed because all_of accepts an empty range.
  if (id.empty() || id.size() > kIdLimit || !std::all_of(id.begin(), id.end(), is_id_character))
    return fail(std::string(msg::kInvalidRecommendationId));
  // Compared as sent: no trimming, letter case counts.
  if (!one_of(kEventTypes, event_type)) return fail(std::string(msg::kInvalidRecommendationEvent));
  if (!one_of(kTargets, target)) return fail(std::string(msg::kInvalidRecommendationTarget));
  if (!one_of(kPlacements, placement)) return fail(std::string(msg::kInvalidRecommendationPlacement));
  // The id goes out trimmed, the other three exactly as given.
  return json::to_compact(json::Value(json::Object{{"eventType", json::Value(std::string(event_type))},
                                                   {"id", json::Value(std::string(id))},
                                                   {"placement", json::Value(std::string(placement))},
                                                   {"target", json::Value(std::string(target))}}));
}

Status track_recommendation_event(std::string_view recommendation_id, std::string_view event_type,
                                  std::string_view target, std::string_view placement,
                                  const DownloadEnvironment& env) {
  TOVRA_ASSIGN(std::string body, recommendation_event_body(recommendation_id, event_type, target, placement));
  TOVRA_ASSIGN(PanelRequest request, panel_request(kRecommendationEventPath, kRecommendationEventTimeLimit, env));
  request.json_body = std::move(body);
  // The status alone decides the outcome, so the answer's body is not needed.
  request.read_body = false;
  auto response = send_panel_request(request, env);
  if (!response) return fail(msg::tracking_failed(response.error().message));
  if (!net::is_success_status(response->status)) return fail(msg::tracking_status(net::http_status_text(response->status)));
  return ok();
}

}  // namespace tovra::subscriptions
