#include "desktop/subscriptions/subscription_url.h"

#include <gtest/gtest.h>

#include <string>

#include "desktop/subscriptions/messages.h"

namespace tovra::subscriptions {
namespace {

TEST(SubscriptionUrl, RefusalsInCheckOrder) {
  struct Case {
    std::string url;
    std::string_view error;
  };
  const std::string long_tail(4097 - std::string("https://a.example/").size(), 'x');
  const Case cases[] = {
      {"", msg::kUrlInvalid},
      {" \t\u00a0 ", msg::kUrlInvalid},
      {"https://a.example/" + long_tail, msg::kUrlInvalid},
      {"not a url", msg::kUrlInvalid},
      {"http://sub.example/list", msg::kUrlNotHttps},
      {"ftp://sub.example/list", msg::kUrlNotHttps},
      // The scheme rule comes before the credentials rule.
      {"http://user@sub.example/", msg::kUrlNotHttps},
      {"https://user@sub.example/", msg::kUrlCredentials},
      {"https://:secret@sub.example/", msg::kUrlCredentials},
      {"https://user:secret@sub.example/", msg::kUrlCredentials},
      {"https://localhost/x", msg::kUrlLocalHost},
      {"https://LOCALHOST./x", msg::kUrlLocalHost},
      {"https://a.b.localhost/x", msg::kUrlLocalHost},
      {"https://api.localhost.:8443/x", msg::kUrlLocalHost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = validate_subscription_url(c.url);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST(SubscriptionUrl, AcceptsAndNormalises) {
  struct Case {
    std::string url;
    std::string href;
  };
  const std::string tail(4096 - std::string("https://a.example/").size(), 'x');
  const Case cases[] = {
      {"  https://Sub.Example/list?x=1  ", "https://sub.example/list?x=1"},
      {"https://a.example/" + tail, "https://a.example/" + tail},
      {"https://localhost.example/", "https://localhost.example/"},
      {"https://sub.example:443/", "https://sub.example/"},
      {"https://sub.example:8443/a", "https://sub.example:8443/a"},
      {"https://10.0.0.1/", "https://10.0.0.1/"},  // address rules come with the lookup, not here
      {"https://[2001:DB8::1]/", "https://[2001:db8::1]/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = validate_subscription_url(c.url);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->href(), c.href);
  }
}

TEST(SubscriptionUrl, SameOriginComparesSchemeHostAndEffectivePort) {
  auto u = [](const char* s) { return *validate_subscription_url(s); };
  EXPECT_TRUE(same_origin(u("https://a.example/x"), u("https://a.example:443/y?z")));
  EXPECT_FALSE(same_origin(u("https://a.example/x"), u("https://a.example:8443/x")));
  EXPECT_FALSE(same_origin(u("https://a.example/x"), u("https://b.example/x")));
}

}  // namespace
}  // namespace tovra::subscriptions
