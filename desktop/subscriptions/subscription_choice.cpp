/*
 * Ranks the answers of a several-identity fetch as they are offered one by one, then hands out the
 * winner's server list. Only the best answer so far is held, so the caller passes the same
 * optional to each offer and takes the list at the end.
 */
#include "desktop/subscriptions/subscription_choice.h"

#include <utility>

#include "common/text/text.h"
#include "desktop/servers/config_import.h"

namespace tovra::subscriptions {

std::size_t rich_server_count(const std::vector<state::TovraServer>& servers) {
  std::size_t n = 0;
  for (const auto& s : servers) {
    const bool xray = state::provider_document_kind(s) == state::ProviderDocumentKind::Xray;
    if (xray || !s.provider_route.is_null() || !s.provider_rule_set.is_null()) ++n;
  }
  return n;
}

bool looks_like_json(std::string_view body) {
  const std::string_view t = text::trim(body);
  return !t.empty() && (t.front() == '[' || t.front() == '{');
}

void offer_subscription_candidate(std::optional<SubscriptionCandidate>& best, SubscriptionCandidate candidate) {
  if (!best) {
    best = std::move(candidate);
    return;
  }
  const std::size_t n = candidate.servers.size(), best_n = best->servers.size();
  // With 5 servers of which 2 are rich held, an offer of 5 and 3 wins, while one of 4 and 4 loses.
  const bool better = n > best_n || (n == best_n && candidate.rich_count > best->rich_count) ||
                      (n == best_n && candidate.rich_count == best->rich_count && candidate.json_looking &&
                       !best->json_looking);
  if (better) best = std::move(candidate);
}

std::vector<state::TovraServer> chosen_subscription_servers(std::optional<SubscriptionCandidate>& best) {
  if (!best || best->servers.empty()) return {};
  // The exchange leaves the held list empty, so a second call returns nothing.
  return servers::drop_placeholder_servers(std::exchange(best->servers, {}));
}

}  // namespace tovra::subscriptions
