#pragma once
// Which answer of a several-identity fetch the program believes: the one
// with the most servers, then the richer one, then the JSON-looking one; on
// a full tie the earlier agent keeps it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/http/header_map.h"
#include "desktop/state/records/server.h"

namespace tovra::subscriptions {

using http::HeaderMap;

struct SubscriptionCandidate {
  std::size_t agent = 0;  // 1-based place in the agent list
  std::uint16_t status = 0;
  HeaderMap headers;
  std::string body;
  std::vector<state::TovraServer> servers;
  std::size_t rich_count = 0;
  bool json_looking = false;
};

// Servers whose raw holds "_xray_root" or that bring provider routing.
std::size_t rich_server_count(const std::vector<state::TovraServer>& servers);
// The first character that is not white space is "[" or "{".
bool looks_like_json(std::string_view body);

void offer_subscription_candidate(std::optional<SubscriptionCandidate>& best, SubscriptionCandidate candidate);

// The best answer's list without placeholders, renumbered (taken out of
// `best`, so a long list is never held twice); empty when the best answer
// had none. The other answers' lists do not change the result, so they are
// not kept.
std::vector<state::TovraServer> chosen_subscription_servers(std::optional<SubscriptionCandidate>& best);

}  // namespace tovra::subscriptions
