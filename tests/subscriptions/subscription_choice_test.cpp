/*
 * Checks how one answer is chosen when the same subscription was fetched under several agents.
 * Candidates are offered one after another to a shared optional that holds the best so far: more
 * servers win, then more rich ones, then a body that looks like JSON, and on a full tie the
 * earlier one stays. The kept candidate is then turned into the final server list, without
 * placeholders and with new numbers.
 */
#include "desktop/subscriptions/subscription_choice.h"
#include "tests/support/records.h"

#include <gtest/gtest.h>

namespace tovra::subscriptions {
namespace {

// The index keeps ids and default hosts distinct, so plain(2) is tmp-2 at h2.example.
state::TovraServer plain(std::size_t i, std::string address = "") {
  state::TovraServer s;
  s.id = "tmp-" + std::to_string(i);
  s.protocol = "vless";
  s.address = address.empty() ? "h" + std::to_string(i) + ".example" : address;
  s.port = 443;
  s.raw = json::Object{{"type", "vless"}};
  return s;
}
state::TovraServer xray(std::size_t i) {
  auto s = plain(i);
  test::set_raw_member(s, "_xray_document", "d");
  return s;
}

// Numbering runs on from the plain servers to the rich ones: candidate(5, 30, 10) holds 40
// servers, h0 to h39, of which 10 are rich. The agent is repeated in a header so that a test can
// tell whose headers were kept.
SubscriptionCandidate candidate(std::size_t agent, std::size_t plain_count, std::size_t xray_count = 0,
                                std::string body = "links") {
  SubscriptionCandidate c;
  c.agent = agent;
  c.status = 200;
  c.body = std::move(body);
  c.headers.add("agent", std::to_string(agent));
  for (std::size_t i = 0; i < plain_count; ++i) c.servers.push_back(plain(i));
  for (std::size_t i = 0; i < xray_count; ++i) c.servers.push_back(xray(plain_count + i));
  c.rich_count = rich_server_count(c.servers);
  c.json_looking = looks_like_json(c.body);
  return c;
}

TEST(SubscriptionChoice, BestAnswer) {
  struct Case {
    const char* name;
    std::vector<SubscriptionCandidate> offers;
    std::size_t winner;
  };
  const std::vector<Case> cases = {
      {"more servers win", {candidate(1, 40), candidate(3, 41)}, 3},
      {"fewer servers lose", {candidate(1, 41), candidate(3, 40, 0, "{")}, 1},
      {"richer wins a tie in count", {candidate(2, 40), candidate(5, 30, 10)}, 5},
      {"JSON-looking wins a full tie", {candidate(2, 40, 0, "dmxlc3M6"), candidate(5, 40, 0, " \n{\"a\":1}")}, 5},
      {"two JSON-looking: the earlier stays", {candidate(2, 40, 0, "[1]"), candidate(5, 40, 0, "[2]")}, 2},
      {"an empty first answer is replaced", {candidate(1, 0, 0, "garbage"), candidate(2, 3)}, 2},
      {"all empty: a JSON-looking later one wins", {candidate(1, 0, 0, "a"), candidate(2, 0, 0, "{}")}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<SubscriptionCandidate> best;
    // The loop takes a copy of each offer, because the table is const and the call needs something
    // it can move from.
    for (auto offer : c.offers) offer_subscription_candidate(best, std::move(offer));
    ASSERT_TRUE(best.has_value());
    EXPECT_EQ(best->agent, c.winner);
    EXPECT_EQ(best->headers.first("agent").value_or(""), std::to_string(c.winner));
  }
}

TEST(SubscriptionChoice, AllEmptyKeepsTheFirstWhenNothingLooksBetter) {
  std::optional<SubscriptionCandidate> best;
  offer_subscription_candidate(best, candidate(1, 0, 0, "{}"));
  offer_subscription_candidate(best, candidate(2, 0, 0, "{}"));
  EXPECT_EQ(best->agent, 1u);
  EXPECT_TRUE(chosen_subscription_servers(best).empty());
}

TEST(SubscriptionChoice, ChosenListDropsPlaceholdersAndRenumbers) {
  std::optional<SubscriptionCandidate> best;
  SubscriptionCandidate c = candidate(1, 0);
  c.servers = {plain(0, "a.example"), plain(1, "0.0.0.0"), plain(2, "b.example")};
  offer_subscription_candidate(best, std::move(c));
  auto chosen = chosen_subscription_servers(best);
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_EQ(chosen[0].address, "a.example");
  EXPECT_EQ(chosen[1].address, "b.example");
  // Numbers are given after the placeholder is dropped, so b.example goes from index 2 to srv-2
  // with order 1: ids count from one, order from zero.
  EXPECT_EQ(chosen[1].id, "srv-2");
  EXPECT_EQ(chosen[1].order, 1u);
}

TEST(SubscriptionChoice, RichCountAndJsonLook) {
  std::vector<state::TovraServer> list = {plain(0), xray(1), plain(2), plain(3)};
  // An empty object or array is enough here, since a member counts by being present, whatever it
  // holds.
  list[2].provider_route = json::Value(json::Object{});
  list[3].provider_rule_set = json::Value(json::Array{});
  EXPECT_EQ(rich_server_count(list), 3u);
  EXPECT_TRUE(looks_like_json("\t [1]"));
  EXPECT_FALSE(looks_like_json("vless://x"));
  EXPECT_FALSE(looks_like_json(""));
}

}  // namespace
}  // namespace tovra::subscriptions
