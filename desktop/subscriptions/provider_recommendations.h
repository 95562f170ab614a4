#pragma once
// The catalogue of recommended services that the panel service supplies, and
// the events (an entry seen or clicked) reported back to it. Both are plain
// requests to the panel: no state, no lock, no log line; the interface alone
// reads the catalogue.

#include <chrono>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "common/result.h"
#include "desktop/subscriptions/download_environment.h"

namespace tovra::subscriptions {

inline constexpr std::string_view kRecommendationsPath = "/api/client/recommendations";
inline constexpr std::string_view kRecommendationEventPath = "/api/client/recommendations/event";
inline constexpr std::chrono::milliseconds kRecommendationsTimeLimit{8000};
inline constexpr std::chrono::milliseconds kRecommendationEventTimeLimit{6000};

// The panel's JSON answer as it came, any JSON value.
Result<json::Value> fetch_recommendations(const DownloadEnvironment& env);

// The compact event body ({"eventType","id","placement","target"}), or the
// first check that fails: the id trimmed to 1..120 of [A-Za-z0-9._-], then
// the event, target and placement each exactly one of their words.
Result<std::string> recommendation_event_body(std::string_view recommendation_id, std::string_view event_type,
                                              std::string_view target, std::string_view placement);

// Checks the event and posts it; nothing is sent when a check fails.
Status track_recommendation_event(std::string_view recommendation_id, std::string_view event_type,
                                  std::string_view target, std::string_view placement,
                                  const DownloadEnvironment& env);

}  // namespace tovra::subscriptions
