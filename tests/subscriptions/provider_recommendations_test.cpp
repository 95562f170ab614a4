// The recommendation catalogue and its events against the scripted HTTPS
// server standing in for the panel service.

#include "desktop/subscriptions/provider_recommendations.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/json/reader.h"
#include "desktop/subscriptions/panel_request.h"
#include "tests/subscriptions/download_fixture.h"

namespace tovra::subscriptions {
namespace {

using test::ScriptedResponse;
using test::SeenRequest;

ScriptedResponse reply(int status, std::string body = {}) {
  ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

class Recommendations : public test::DownloadFixture {
 protected:
  Recommendations() { env_.panel_base = "https://sub.test:" + std::to_string(server_.port()); }

  Status track(std::string_view id = "vpn-1", std::string_view event = "click", std::string_view target = "site",
               std::string_view placement = "home") {
    return track_recommendation_event(id, event, target, placement, env_);
  }
  // The fields we sent, without the ones curl adds on its own.
  static std::vector<std::pair<std::string, std::string>> our_fields(const SeenRequest& r) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& h : r.headers)
      if (h.first != "Host" && h.first != "Accept" && h.first != "Content-Length") out.push_back(h);
    return out;
  }
};

TEST_F(Recommendations, TheCatalogueIsPassedOnAsItCame) {
  const std::string catalogue = R"([{"id":"vpn-1","title":"Один","tags":["fast"],"rank":1.5},null,true])";
  script([&](const SeenRequest&, int) { return reply(200, catalogue); });
  auto r = fetch_recommendations(env_);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, *json::parse(catalogue));

  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/client/recommendations");
  EXPECT_EQ(seen[0].host(), "sub.test");
  // These two in this order, and no agent or device identity of ours.
  EXPECT_EQ(our_fields(seen[0]),
            (std::vector<std::pair<std::string, std::string>>{{"x-tovra-platform", "windows"}, {"x-app-version", "0.4.15"}}));
  EXPECT_EQ(log_text(), "");
}

TEST_F(Recommendations, CatalogueFailures) {
  struct Case {
    std::string name;
    std::function<ScriptedResponse()> response;
    std::string error;
  };
  const Case cases[] = {
      {"not found", [] { return reply(404, R"({"error":"gone"})"); }, "recommendations request returned 404 Not Found"},
      {"server error", [] { return reply(503); }, "recommendations request returned 503 Service Unavailable"},
      // A redirect is not followed: the panel's address is fixed.
      {"redirect",
       [] {
         ScriptedResponse r = reply(302);
         r.headers = {{"Location", "/elsewhere"}};
         return r;
       },
       "recommendations request returned 302 Found"},
      {"empty 204", [] { return reply(204); }, "EOF while parsing a value at line 1 column 0"},
      {"not JSON", [] { return reply(200, "<html>"); }, "expected value at line 1 column 1"},
      {"dropped",
       [] {
         ScriptedResponse r;
         r.drop = true;
         return r;
       },
       ""},
      {"cut short",
       [] {
         ScriptedResponse r = reply(200, std::string(1000, ' '));
         r.cut_after = 10;
         return r;
       },
       "recommendations request failed: response body was interrupted"},
      {"too large", [] { return reply(200, std::string(kPanelBodyLimit + 1, ' ')); },
       "recommendations request failed: response body exceeds the download limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = server_.requests().size();
    script([&](const SeenRequest&, int) { return c.response(); });
    auto r = fetch_recommendations(env_);
    ASSERT_FALSE(r.has_value());
    if (c.error.empty())
      EXPECT_TRUE(r.error().message.starts_with("recommendations request failed: ")) << r.error().message;
    else
      EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(server_.requests().size(), before + 1);  // no retry, no redirect followed
  }
}

TEST_F(Recommendations, CertificatesAreVerified) {
  env_.extra_ca_pem.reset();
  script([](const SeenRequest&, int) { return reply(200, "[]"); });
  auto fetched = fetch_recommendations(env_);
  ASSERT_FALSE(fetched.has_value());
  EXPECT_TRUE(fetched.error().message.starts_with("recommendations request failed: ")) << fetched.error().message;
  const Status tracked = track();
  ASSERT_FALSE(tracked.has_value());
  EXPECT_TRUE(tracked.error().message.starts_with("recommendation tracking failed: ")) << tracked.error().message;
}

TEST_F(Recommendations, ASilentPanelRunsOutOfTime) {
  script([](const SeenRequest&, int) {
    ScriptedResponse late = reply(200, "[]");
    late.answer_delay = std::chrono::milliseconds(3000);
    return late;
  });
  env_.limits.deadline = std::chrono::milliseconds(400);
  const auto start = std::chrono::steady_clock::now();
  auto fetched = fetch_recommendations(env_);
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error().message, "recommendations request failed: request timed out");
  const Status tracked = track();
  ASSERT_FALSE(tracked.has_value());
  EXPECT_EQ(tracked.error().message, "recommendation tracking failed: request timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

// The panel's address passes the subscription address rules, and its host
// only public addresses (with the release rule here), before any connection.
TEST_F(Recommendations, PanelAddressChecks) {
  const std::string port = std::to_string(server_.port());
  env_.limits.dns_lookup = std::chrono::milliseconds(100);
  env_.address_allowed = nullptr;  // the release rule
  env_.resolve = [](std::string_view host, std::uint16_t) -> Result<std::vector<std::string>> {
    if (host == "private.test") return std::vector<std::string>{"203.0.114.7", "10.0.0.5"};
    if (host == "loopback.test") return std::vector<std::string>{"127.0.0.1"};
    if (host == "link.test") return std::vector<std::string>{"169.254.1.1"};
    if (host == "cgnat.test") return std::vector<std::string>{"100.64.0.1"};
    if (host == "multicast.test") return std::vector<std::string>{"224.0.0.251"};
    if (host == "mapped.test") return std::vector<std::string>{"::ffff:10.0.0.5"};
    if (host == "ula.test") return std::vector<std::string>{"fd00::1"};
    if (host == "empty.test") return std::vector<std::string>{};
    return fail("no such host");
  };
  struct Case {
    std::string base;
    std::string error;  // after the command's own prefix, when `during_request`
    bool during_request;
  };
  const Case cases[] = {
      {"http://sub.test:" + port, "panel URL must use HTTPS", false},
      {"https://user:secret@sub.test:" + port, "panel URL must not contain credentials", false},
      {"https://LocalHost.:" + port, "panel URL uses a local host", false},
      {"https://panel.localhost:" + port, "panel URL uses a local host", false},
      {"not a url", "panel URL is invalid", false},
      {"https://private.test:" + port, "panel host resolved to a non-public address", true},
      {"https://loopback.test:" + port, "panel host resolved to a non-public address", true},
      {"https://link.test:" + port, "panel host resolved to a non-public address", true},
      {"https://cgnat.test:" + port, "panel host resolved to a non-public address", true},
      {"https://multicast.test:" + port, "panel host resolved to a non-public address", true},
      {"https://mapped.test:" + port, "panel host resolved to a non-public address", true},
      {"https://ula.test:" + port, "panel host resolved to a non-public address", true},
      {"https://127.0.0.1:" + port, "panel host resolved to a non-public address", true},
      {"https://[::1]:" + port, "panel host resolved to a non-public address", true},
      {"https://empty.test:" + port, "panel host resolved to no addresses", true},
      {"https://unknown.test:" + port, "panel DNS lookup failed", true},
  };
  script([](const SeenRequest&, int) { return reply(200, "[]"); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    env_.panel_base = c.base;
    auto fetched = fetch_recommendations(env_);
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error().message, (c.during_request ? "recommendations request failed: " : "") + c.error);
    const Status tracked = track();
    ASSERT_FALSE(tracked.has_value());
    EXPECT_EQ(tracked.error().message, (c.during_request ? "recommendation tracking failed: " : "") + c.error);
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Recommendations, EventChecksInOrderSendNothingWhenTheyFail) {
  struct Case {
    std::string id, event, target, placement, error;
  };
  const Case cases[] = {
      {std::string(121, 'a'), "click", "site", "home", "invalid recommendation id"},
      {"   ", "click", "site", "home", "invalid recommendation id"},
      {"", "click", "site", "home", "invalid recommendation id"},
      {"a/b", "click", "site", "home", "invalid recommendation id"},
      {"caf\xc3\xa9", "click", "site", "home", "invalid recommendation id"},
      {"a b", "click", "site", "home", "invalid recommendation id"},
      {"bad/id", "click", "nowhere", "home", "invalid recommendation id"},  // the first check answers
      {"vpn-1", "Click", "site", "home", "invalid recommendation event"},
      {"vpn-1", " click", "site", "home", "invalid recommendation event"},
      {"vpn-1", "view", "site", "home", "invalid recommendation event"},
      {"vpn-1", "impression", "Site", "home", "invalid recommendation target"},
      {"vpn-1", "impression", "", "home", "invalid recommendation target"},
      {"vpn-1", "impression", "card", "catalog ", "invalid recommendation placement"},
      {"vpn-1", "impression", "card", "HOME", "invalid recommendation placement"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + "|" + c.event + "|" + c.target + "|" + c.placement);
    const Status s = track(c.id, c.event, c.target, c.placement);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message, c.error);
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Recommendations, EventsArePostedAsCompactSortedJson) {
  script([](const SeenRequest&, int) { return reply(204); });
  struct Case {
    std::string id, event, target, placement, body;
  };
  const std::string longest = "A.b_c-" + std::string(114, '9');
  const Case cases[] = {
      {"  vpn-1\t", "click", "site", "home", R"({"eventType":"click","id":"vpn-1","placement":"home","target":"site"})"},
      {longest, "impression", "telegram", "catalog",
       R"({"eventType":"impression","id":")" + longest + R"(","placement":"catalog","target":"telegram"})"},
      {"x", "click", "card", "catalog", R"({"eventType":"click","id":"x","placement":"catalog","target":"card"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const Status s = track(c.id, c.event, c.target, c.placement);
    ASSERT_TRUE(s.has_value()) << s.error().message;
    const SeenRequest seen = server_.requests().back();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/api/client/recommendations/event");
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(our_fields(seen), (std::vector<std::pair<std::string, std::string>>{
                                    {"x-tovra-platform", "windows"},
                                    {"x-app-version", "0.4.15"},
                                    {"Content-Type", "application/json"}}));
  }
}

TEST_F(Recommendations, EventAnswers) {
  struct Case {
    std::string name;
    std::function<ScriptedResponse()> response;
    std::string error;  // empty: null
  };
  const Case cases[] = {
      {"ok", [] { return reply(200, "ignored"); }, ""},
      {"accepted", [] { return reply(202); }, ""},
      // Any 2xx answers null without reading the body, however large.
      {"large body", [] { return reply(200, std::string(kPanelBodyLimit + 1, 'x')); }, ""},
      {"server error", [] { return reply(500, "oops"); }, "recommendation tracking returned 500 Internal Server Error"},
      {"redirect",
       [] {
         ScriptedResponse r = reply(307);
         r.headers = {{"Location", "/other"}};
         return r;
       },
       "recommendation tracking returned 307 Temporary Redirect"},
      {"dropped",
       [] {
         ScriptedResponse r;
         r.drop = true;
         return r;
       },
       "recommendation tracking failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = server_.requests().size();
    script([&](const SeenRequest&, int) { return c.response(); });
    const Status s = track();
    if (c.error.empty()) {
      EXPECT_TRUE(s.has_value()) << s.error().message;
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_TRUE(s.error().message.starts_with(c.error)) << s.error().message;
    }
    EXPECT_EQ(server_.requests().size(), before + 1);
  }
}

}  // namespace
}  // namespace tovra::subscriptions
