#include "desktop/subscriptions/address_pinning.h"

#include <gtest/gtest.h>

#include "desktop/subscriptions/messages.h"
#include "desktop/subscriptions/subscription_download.h"
#include "desktop/subscriptions/subscription_url.h"

namespace tovra::subscriptions {
namespace {

// The release rule, with no collaborator replaced: address literals that are
// not public are refused before any connection (and without a lookup).
TEST(AddressPinning, ReleaseRuleRefusesNonPublicLiterals) {
  const DownloadEnvironment release;
  for (const char* u : {"https://127.0.0.1/", "https://[::1]/", "https://10.1.2.3/", "https://100.64.0.1/",
                        "https://169.254.169.254/latest", "https://224.0.0.1/", "https://[::ffff:10.0.0.1]/",
                        "https://[fe80::1]/", "https://[fd00::1]/", "https://0.0.0.0/", "https://2130706433/"}) {
    SCOPED_TRACE(u);
    auto parsed = validate_subscription_url(u);
    ASSERT_TRUE(parsed.has_value());
    auto r = resolve_public_addresses(*parsed, release, std::chrono::milliseconds(4000));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, msg::kDnsNonPublic);
    // The whole download stops there too.
    auto d = download_subscription(state::AppPaths::under("unused"), u, "ua", "ua", "", false, release);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message, msg::kDnsNonPublic);
  }
}

TEST(AddressPinning, AnswersAreSortedAndUnique) {
  DownloadEnvironment env;
  env.resolve = [](std::string_view, std::uint16_t) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"2a00::2", "8.8.8.8", "1.1.1.1", "8.8.8.8", "2a00::1"};
  };
  auto r = resolve_public_addresses(*validate_subscription_url("https://sub.example:8443/"), env,
                                    std::chrono::milliseconds(1000));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  std::vector<std::string> texts;
  for (const auto& a : *r) {
    EXPECT_EQ(a.port, 8443);
    texts.push_back(net::address_text(a.address));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"1.1.1.1", "8.8.8.8", "2a00::1", "2a00::2"}));
}

TEST(AddressPinning, LookupTimeLimit) {
  HostResolver slow = [](std::string_view, std::uint16_t) -> Result<std::vector<std::string>> {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return std::vector<std::string>{"8.8.8.8"};
  };
  auto late = dns_lookup_timeout(slow, "a.example", 443, std::chrono::milliseconds(20));
  EXPECT_TRUE(std::holds_alternative<LookupTimedOut>(late));
  auto in_time = dns_lookup_timeout(slow, "a.example", 443, std::chrono::milliseconds(3000));
  ASSERT_TRUE(std::holds_alternative<Result<std::vector<std::string>>>(in_time));
  EXPECT_EQ(std::get<0>(in_time)->size(), 1u);
}

}  // namespace
}  // namespace tovra::subscriptions
