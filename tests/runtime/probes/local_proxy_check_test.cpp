// The target lists of the checks through the local proxy, and a check whose
// proxy is not there: every target's failure in the answer.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "desktop/runtime/probes/local_proxy_check.h"
#include "platform/loopback_tcp.h"

namespace tovra::runtime {
namespace {

using Urls = std::vector<std::string>;

TEST(CheckTargets, SettingsFirstThenThePublicOnesWithoutRepeats) {
  const CheckEndpoints endpoints{{"https://a.test/generate_204", "https://b.test/generate_204"}, std::nullopt};
  struct Case {
    const char* health;
    const char* ping;
    Urls https;
    Urls ping_list;
  };
  const Case cases[] = {
      {"https://h.test/ip", "https://p.test/204",
       {"https://h.test/ip", "https://p.test/204", "https://a.test/generate_204", "https://b.test/generate_204"},
       {"https://p.test/204", "https://a.test/generate_204", "https://b.test/generate_204"}},
      // Plain http counts for the ping list only; a repeat is dropped.
      {"http://h.test/ip", "HTTP://p.test/204", {"https://a.test/generate_204", "https://b.test/generate_204"},
       {"HTTP://p.test/204", "https://a.test/generate_204", "https://b.test/generate_204"}},
      {"https://a.test/generate_204", "", {"https://a.test/generate_204", "https://b.test/generate_204"},
       {"https://a.test/generate_204", "https://b.test/generate_204"}},
      {"ftp://h.test", "https://", {"https://a.test/generate_204", "https://b.test/generate_204"},
       {"https://a.test/generate_204", "https://b.test/generate_204"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.health) + " | " + c.ping);
    state::TovraSettings s = state::default_settings();
    s.health_check_url = c.health;
    s.ping_test_url = c.ping;
    EXPECT_EQ(https_check_targets(s, endpoints), c.https);
    EXPECT_EQ(ping_target_urls(s, endpoints), c.ping_list);
  }
  EXPECT_EQ(default_public_check_targets().size(), 2u);
}

TEST(HttpPingRequest, WithoutAProxyEveryTargetsFailureIsTold) {
  const std::uint16_t port = *platform::pick_free_loopback_port();  // nothing listens there
  const Result<std::uint64_t> got = http_ping_request(port, std::nullopt, std::chrono::seconds(2),
                                                      {"https://a.test/x", "https://b.test/y"}, CheckEndpoints{});
  ASSERT_FALSE(got);
  // One reason per target, in their order, joined with ", ".
  const std::string& text = got.error().message;
  const auto comma = text.find(", ");
  ASSERT_NE(comma, std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("TCP connection refused")) << text;
  EXPECT_EQ(text.substr(comma + 2), text.substr(0, comma)) << text;
  EXPECT_FALSE(http_ping_request(port, std::nullopt, std::chrono::seconds(1), {}, CheckEndpoints{}));
}

}  // namespace
}  // namespace tovra::runtime
