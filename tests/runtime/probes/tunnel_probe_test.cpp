// The probe's rules that need no network: the target list, the bind
// address, the joined failure; and the health check's sequence, driven by a
// scripted probe on a clock of the test's own, so nothing waits for real.
// The probes themselves are tested for real in tests/runtime/probes/.

#include "desktop/runtime/probes/tunnel_probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "desktop/state/store/operation_guard.h"

namespace tovra::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const ProbeTargets kTargets{"https://echo.test/?format=json",
                            {"https://check.test/generate_204", "https://echo64.test/?format=json",
                             "https://other.test/generate_204"},
                            std::nullopt};

state::TovraSettings tun_settings() {
  state::TovraSettings settings = state::default_settings();
  settings.connection_mode = "tun";
  settings.health_check_enabled = true;
  return settings;
}

TEST(CheckTargets, TheSettingsTargetThenTheFixedOnesWithoutRepeats) {
  struct Case {
    const char* name;
    std::string health_check_url;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> fixed = kTargets.fixed;
  const Case cases[] = {
      {"own target first", "https://mine.test/ok",
       {"https://mine.test/ok", fixed[0], fixed[1], fixed[2]}},
      {"trimmed", " \thttps://mine.test/ok \n", {"https://mine.test/ok", fixed[0], fixed[1], fixed[2]}},
      {"equal to the first fixed target: three", fixed[0], {fixed[0], fixed[1], fixed[2]}},
      {"equal to the last fixed target: three", fixed[2], {fixed[2], fixed[0], fixed[1]}},
      {"blanks take the default", "   ", {kTargets.default_target, fixed[0], fixed[1], fixed[2]}},
      {"empty takes the default", "", {kTargets.default_target, fixed[0], fixed[1], fixed[2]}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state::TovraSettings settings = state::default_settings();
    settings.health_check_url = c.health_check_url;
    EXPECT_EQ(check_targets(kTargets, settings), c.expected);
  }
}

TEST(CheckTargets, TheBuiltInOnesAreFourDistinctHttpsTargetsOfTheirKinds) {
  const ProbeTargets built_in = ProbeTargets::built_in();
  EXPECT_FALSE(built_in.extra_ca_pem.has_value());
  ASSERT_EQ(built_in.fixed.size(), 3u);
  EXPECT_TRUE(built_in.default_target.ends_with("?format=json"));
  EXPECT_TRUE(built_in.fixed[0].ends_with("/generate_204"));
  EXPECT_TRUE(built_in.fixed[1].ends_with("?format=json"));
  EXPECT_TRUE(built_in.fixed[2].ends_with("/generate_204"));
  EXPECT_NE(built_in.fixed[0].substr(0, built_in.fixed[0].find('/', 8)),
            built_in.fixed[2].substr(0, built_in.fixed[2].find('/', 8)))
      << "the two connectivity checks are of different hosts";
  // The default settings name the default target itself.
  EXPECT_EQ(check_targets(built_in, state::default_settings()).size(), 4u);
}

TEST(ProbeBindAddress, OnlyTheSingBoxTunnelTakesTheFamilyOfIpFamily) {
  const auto v4_any = net::IpAddress::v4(0);
  const auto v6_any = net::IpAddress::v6({});
  const auto given = *net::parse_ip_address("192.0.2.7");
  struct Case {
    const char* name;
    ProbeRoute route;
    std::string ip_family;
    std::optional<net::IpAddress> bind;
    std::optional<net::IpAddress> expected;
  };
  const Case cases[] = {
      {"Tovra ipv4_only", {ProbeRoute::Interface{"Tovra"}}, "ipv4_only", std::nullopt, v4_any},
      {"Tovra ipv6_only", {ProbeRoute::Interface{"Tovra"}}, "ipv6_only", std::nullopt, v6_any},
      {"Tovra both families", {ProbeRoute::Interface{"Tovra"}}, "prefer_ipv4", std::nullopt, std::nullopt},
      {"TovraAWG ipv6_only", {ProbeRoute::Interface{"TovraAWG"}}, "ipv6_only", std::nullopt, std::nullopt},
      {"local proxy", {ProbeRoute::LocalProxy{2080}}, "ipv4_only", std::nullopt, std::nullopt},
      {"a given address wins", {ProbeRoute::Interface{"Tovra"}}, "ipv6_only", given, given},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state::TovraSettings settings = state::default_settings();
    settings.ip_family = c.ip_family;
    EXPECT_EQ(probe_bind_address(c.route, settings, c.bind), c.expected);
  }
}

TEST(JoinProbeFailures, SortedInByteOrderWithoutRepeats) {
  EXPECT_EQ(join_probe_failures({"request timed out", "request timed out", "DNS resolution failed"}),
            "DNS resolution failed, request timed out");
  EXPECT_EQ(join_probe_failures({"HTTP response used a route outside the Tovra interface",
                                 "HTTP response used a route outside the Tovra interface"}),
            "HTTP response used a route outside the Tovra interface");
  // Byte order: capitals before small letters.
  EXPECT_EQ(join_probe_failures({"host unreachable", "TLS handshake failed", "HTTP 500 Internal Server Error"}),
            "HTTP 500 Internal Server Error, TLS handshake failed, host unreachable");
}

// A scripted probe on a clock that only the test moves.
class HealthCheckTest : public ::testing::Test {
 protected:
  using Outcome = std::optional<Result<std::string>>;

  Status run(const state::TovraSettings& settings, std::optional<net::IpAddress> bind = std::nullopt) {
    const HealthProbe probe = [&](std::string_view alias, const state::TovraSettings&,
                                  std::optional<net::IpAddress> local, Clock::time_point deadline) -> Outcome {
      aliases.emplace_back(alias);
      binds.push_back(local);
      deadlines.push_back(deadline);
      const std::size_t n = aliases.size() - 1;
      now += probe_takes;
      return n < script.size() ? script[n] : Outcome(fail("unscripted"));
    };
    const HealthCheckClock clock{[&] { return now; },
                                 [&](Clock::duration wait) {
                                   waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
                                   now += wait;
                                   return !stopped;
                                 }};
    return post_start_health_check("Tovra", settings, bind, probe, clock);
  }

  static Outcome passed() { return Result<std::string>("HTTP 204 No Content"); }
  static Outcome failed(std::string text) { return Outcome(fail(std::move(text))); }

  Clock::time_point start = Clock::time_point() + 1000h;
  Clock::time_point now = start;
  Clock::duration probe_takes = 300ms;
  bool stopped = false;
  std::vector<Outcome> script;
  std::vector<std::string> aliases;
  std::vector<std::optional<net::IpAddress>> binds;
  std::vector<Clock::time_point> deadlines;
  std::vector<std::chrono::milliseconds> waits;
};

TEST_F(HealthCheckTest, SuccessFailureSuccessPassesOnTheThirdProbe) {
  script = {passed(), failed("request timed out"), passed(), passed()};
  const auto bind = net::parse_ip_address("::");
  EXPECT_TRUE(run(tun_settings(), bind));
  EXPECT_EQ(aliases, (std::vector<std::string>{"Tovra", "Tovra", "Tovra"}));
  EXPECT_EQ(binds, (std::vector<std::optional<net::IpAddress>>{bind, bind, bind}));
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{900ms, 1200ms, 1200ms}));
  // Every probe is bounded by the one deadline, 25 s after the start.
  for (const auto deadline : deadlines) EXPECT_EQ(deadline, start + 25s);
}

TEST_F(HealthCheckTest, AlwaysFailingGivesTheLastFailureAfterFiveProbes) {
  script = {failed("DNS resolution failed"), failed("request timed out"), failed("TLS handshake failed"),
            failed("request timed out"), failed("HTTP 503 Service Unavailable"), passed()};
  const Status status = run(tun_settings());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "HTTP 503 Service Unavailable");
  EXPECT_EQ(aliases.size(), 5u);
}

TEST_F(HealthCheckTest, NothingIsProbedOutsideTunModeOrWhenSwitchedOff) {
  state::TovraSettings proxy = tun_settings();
  proxy.connection_mode = "proxy";
  state::TovraSettings off = tun_settings();
  off.health_check_enabled = false;
  for (const auto& settings : {proxy, off}) {
    EXPECT_TRUE(run(settings));
    EXPECT_TRUE(aliases.empty());
    EXPECT_TRUE(waits.empty());
  }
}

TEST_F(HealthCheckTest, AnOverrunProbeEndsTheCheck) {
  // Before any failure: the time-out text.
  script = {passed(), std::nullopt, passed()};
  Status status = run(tun_settings());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "health check timed out");
  EXPECT_EQ(aliases.size(), 2u);

  // After one: that failure.
  aliases.clear();
  script = {failed("TCP connection reset (OS 104)"), std::nullopt, passed(), passed()};
  status = run(tun_settings());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "TCP connection reset (OS 104)");
  EXPECT_EQ(aliases.size(), 2u);
}

TEST_F(HealthCheckTest, OneSuccessBeforeTheDeadlineIsNotEnough) {
  // The first probe takes up nearly all of the 25 s.
  probe_takes = 24s;
  script = {passed(), passed()};
  const Status status = run(tun_settings());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "health check did not stay online long enough");
  EXPECT_EQ(aliases.size(), 1u);
}

TEST_F(HealthCheckTest, AFailureOfBlanksCountsAsNoFailure) {
  probe_takes = 24s;
  script = {failed("  ")};
  const Status status = run(tun_settings());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "health check did not stay online long enough");
}

TEST_F(HealthCheckTest, TheShutdownEndsAWaitWithTheShutdownText) {
  stopped = true;
  script = {passed(), passed()};
  const Status status = run(tun_settings());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, state::kShutdownInProgress);
  EXPECT_TRUE(aliases.empty());
}

TEST(TunnelHealthCheck, ARaisedShutdownEndsTheCheckWithoutAProbe) {
  sync::StopSignal shutdown;
  shutdown.request_stop();
  // Targets nobody could reach: a probe would fail with their reasons.
  const TunnelHealthCheck check(shutdown, kTargets);
  const Status status = check("Tovra", tun_settings(), std::nullopt);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, state::kShutdownInProgress);
  // The shape the connection start calls it through.
  const std::function<Status(std::string_view, const state::TovraSettings&, std::optional<net::IpAddress>)> as_called =
      check;
  state::TovraSettings proxy = tun_settings();
  proxy.connection_mode = "proxy";
  EXPECT_TRUE(as_called("Tovra", proxy, std::nullopt));
}

}  // namespace
}  // namespace tovra::runtime
