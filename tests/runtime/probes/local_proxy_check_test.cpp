// The target lists of the checks through the local proxy, with the URLs as
// they are normalised, and a check whose proxy is not there: every target's
// own failure in the answer.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "desktop/runtime/probes/local_proxy_check.h"
#include "platform/loopback_tcp.h"

namespace tovra::runtime {
namespace {

using Urls = std::vector<std::string>;

TEST(CheckTargets, AcceptedSettingsFirstThenThePublicOnesWithoutRepeats) {
  const CheckEndpoints endpoints{{"https://a.test/generate_204", "https://b.test/?format=json"}, std::nullopt};
  const Urls fixed = {"https://a.test/generate_204", "https://b.test/?format=json"};
  struct Case {
    const char* health;
    const char* ping;
    Urls https;  // before the fixed ones
    Urls ping_list;
  };
  const Case cases[] = {
      {"https://h.test/ip", "https://p.test/204", {"https://h.test/ip", "https://p.test/204"}, {"https://p.test/204"}},
      // Normalised: scheme and host in lower case, an empty path as "/",
      // blanks around it gone; plain http counts for the ping list only.
      {" HTTPS://H.Test ", "HTTP://P.TEST", {"https://h.test/"}, {"http://p.test/"}},
      // A repeat of a fixed target, in any spelling, is not repeated.
      {"HTTPS://A.TEST/generate_204", "https://a.test/generate_204", {}, {}},
      // Neither http nor https, or no URL at all: left out.
      {"ftp://h.test/x", "https://", {}, {}},
      {"h.test/ip", "   ", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.health) + " | " + c.ping);
    state::TovraSettings s = state::default_settings();
    s.health_check_url = c.health;
    s.ping_test_url = c.ping;
    Urls https = c.https;
    https.insert(https.end(), fixed.begin(), fixed.end());
    Urls ping = c.ping_list;
    ping.insert(ping.end(), fixed.begin(), fixed.end());
    EXPECT_EQ(https_check_targets(s, endpoints), https);
    EXPECT_EQ(ping_target_urls(s, endpoints), ping);
  }
}

TEST(CheckTargets, TheDefaultsAreTheConnectivityCheckThenTheAddressEcho) {
  const Urls defaults = default_public_check_targets();
  ASSERT_EQ(defaults.size(), 2u);
  EXPECT_TRUE(defaults[0].ends_with("/generate_204")) << defaults[0];
  EXPECT_TRUE(defaults[1].starts_with("https://") && defaults[1].ends_with("?format=json")) << defaults[1];
  // The default ping-test address is the first of them, so it comes once.
  EXPECT_EQ(ping_target_urls(state::default_settings(), CheckEndpoints{}), defaults);
}

TEST(HttpPingRequest, EveryTargetsFailureIsToldInItsOrder) {
  const std::uint16_t port = *platform::pick_free_loopback_port();  // nothing listens there
  const Result<std::uint64_t> got =
      http_ping_request(port, std::nullopt, std::chrono::seconds(2),
                        {"https://a.test/x", "ftp://b.test/", "not a url", "HTTP://c.test/y"}, CheckEndpoints{});
  ASSERT_FALSE(got);
  // The refusal as the system words it ("... (OS {code})", the code its own).
  const std::string& text = got.error().message;
  const std::string first = "https://a.test/x: ";
  ASSERT_TRUE(text.starts_with(first)) << text;
  const std::string refused = text.substr(first.size(), text.find("; ") - first.size());
  EXPECT_TRUE(refused.starts_with("proxy request failed: TCP connection refused (OS ")) << text;
  EXPECT_EQ(text, first + refused + "; unsupported ping URL scheme: ftp; invalid URL: missing scheme; " +
                      "HTTP://c.test/y: " + refused);
  EXPECT_FALSE(http_ping_request(port, std::nullopt, std::chrono::seconds(1), {}, CheckEndpoints{}));
}

}  // namespace
}  // namespace tovra::runtime
