// The upkeep poll over the recording runtime with a clock of the test's
// own: when a reconnect and a subscription refresh are due, what a failed
// reconnect leaves (a candidate's failure keeps the wish to connect, any
// other ends it), a reconnect whose save failed, the refresh's failures and
// back-off; and the statistics reply's reading.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "common/json/reader.h"
#include "desktop/runtime/probes/clash_stats.h"
#include "desktop/runtime/probes/connection_checks.h"
#include "desktop/runtime/upkeep.h"
#include "desktop/state/store/operation_guard.h"
#include "tests/support/fake_runtime.h"
#include "tests/support/records.h"
#include "tests/support/scripted_subscription_refresh.h"
#include "tests/support/temp_dir.h"

namespace tovra::runtime {
namespace {

namespace fs = std::filesystem;
using state::AppStateData;

constexpr std::uint64_t kNow = 10'000'000'000;
constexpr std::uint64_t kHour = 3'600'000;

AppStateData wanting_reconnect() {
  AppStateData d;
  d.wants_connection = true;
  d.selected_server_id = "a";
  d.settings.auto_reconnect = true;
  d.settings.reconnect_delay_ms = 1200;
  return d;
}

TEST(ReconnectDueTest, EachConditionAndTheDelay) {
  struct Case {
    const char* name;
    void (*adjust)(AppStateData&);
    bool due;
  };
  const Case cases[] = {
      {"wanted, nothing running, never tried", [](AppStateData&) {}, true},
      {"not wanted", [](AppStateData& d) { d.wants_connection = false; }, false},
      {"auto reconnect off", [](AppStateData& d) { d.settings.auto_reconnect = false; }, false},
      {"a core runs", [](AppStateData& d) { d.core_process = state::ChildProcessRecord{1, "sing-box", 0}; }, false},
      {"an AmneziaWG service runs", [](AppStateData& d) { d.awg_runtime = state::AwgRuntimeRecord{}; }, false},
      {"a connect is being made", [](AppStateData& d) { d.connecting = true; }, false},
      {"no server selected", [](AppStateData& d) { d.selected_server_id.reset(); }, false},
      {"tried one ms too recently", [](AppStateData& d) { d.last_reconnect_attempt_ms = kNow - 1199; }, false},
      {"tried exactly the delay ago", [](AppStateData& d) { d.last_reconnect_attempt_ms = kNow - 1200; }, true},
      {"a try stamped in the future counts as just now",
       [](AppStateData& d) { d.last_reconnect_attempt_ms = kNow + 5000; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppStateData d = wanting_reconnect();
    c.adjust(d);
    EXPECT_EQ(reconnect_due(d, kNow), c.due);
  }
}

TEST(SubscriptionDueTest, IntervalBackoffAndAddress) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> interval_hours;
    std::uint64_t since_update_ms;
    std::uint32_t failures;
    std::optional<std::uint64_t> since_attempt_ms;  // none: never tried
    bool due;
  };
  const Case cases[] = {
      {"no interval: 24 h", std::nullopt, 24 * kHour + 1, 0, std::nullopt, true},
      {"no interval: exactly 24 h is not yet", std::nullopt, 24 * kHour, 0, std::nullopt, false},
      {"interval 0 means 1 h", 0, kHour + 1, 0, std::nullopt, true},
      {"interval 0: within the hour", 0, kHour, 0, std::nullopt, false},
      {"500 h is capped at 168 h", 500, 168 * kHour + 1, 0, std::nullopt, true},
      {"12 h, 11 h passed", 12, 11 * kHour, 0, std::nullopt, false},
      {"no failure: still 60 s after an attempt", 1, 2 * kHour, 0, 59'999, false},
      {"no failure: 60 s after an attempt", 1, 2 * kHour, 0, 60'000, true},
      {"two failures: 299 s", 1, 2 * kHour, 2, 299'000, false},
      {"two failures: 300 s", 1, 2 * kHour, 2, 300'000, true},
      {"three failures: 900 s", 1, 2 * kHour, 3, 899'999, false},
      {"many failures: an hour", 1, 2 * kHour, 40, 3'599'999, false},
      {"many failures: past the hour", 1, 2 * kHour, 40, 3'600'000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppStateData d;
    d.settings.auto_update_subscription = true;
    d.settings.subscription_url = "https://panel.example.test/sub";
    d.settings.last_subscription_update_ms = kNow - c.since_update_ms;
    d.subscription.update_interval = c.interval_hours;
    d.subscription_refresh_failures = c.failures;
    if (c.since_attempt_ms) d.last_subscription_refresh_attempt_ms = kNow - *c.since_attempt_ms;
    EXPECT_EQ(subscription_refresh_due(d, kNow), c.due);
  }

  AppStateData d;
  d.settings.subscription_url = "  \t ";
  EXPECT_FALSE(subscription_refresh_due(d, kNow)) << "an address of blanks is never refreshed";
  d.settings.subscription_url = "https://panel.example.test/sub";
  d.settings.last_subscription_update_ms = kNow + kHour;
  EXPECT_FALSE(subscription_refresh_due(d, kNow)) << "an update stamped in the future counts as just now";
  d.settings.last_subscription_update_ms = 0;
  d.overwrite_blocked.servers = true;
  EXPECT_FALSE(subscription_refresh_due(d, kNow)) << "nothing can be stored over a file kept from start-up";
}

TEST(ClashTotalsTest, KeysFallbacksAndForms) {
  struct Case {
    const char* reply;
    ClashTotals totals;
  };
  const Case cases[] = {
      {R"({"uploadTotal":10,"downloadTotal":20,"connections":[{},{},{}]})", {10, 20, 3}},
      {R"({"upload_total":5})", {5, 0, 0}},
      {R"({"uploadTotal":-1,"upload_total":5})", {0, 0, 0}},
      {R"({"uploadTotal":1.5,"downloadTotal":1e3})", {0, 0, 0}},
      {R"({"uploadTotal":18446744073709551615,"download_total":7,"connections":{}})",
       {18446744073709551615ull, 7, 0}},
      {R"([1,2,3])", {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    const auto reply = json::parse(c.reply);
    ASSERT_TRUE(reply);
    EXPECT_EQ(read_clash_totals(*reply), c.totals);
  }
}

class UpkeepTest : public ::testing::Test {
 protected:
  UpkeepTest() {
    fs::create_directories(state.paths.logs_dir);
    fs::create_directories(state.paths.config_dir);
    state.data.with([](AppStateData& d) {
      d.servers = {test::bare_server("a"), test::bare_server("b")};
      d.selected_server_id = "a";
      d.settings.reconnect_delay_ms = 5000;
      d.settings.fastest_enabled = false;
      // No control API runs here.
      d.settings.clash_api_enabled = false;
    });
    fake.runtime.simulate_running(state, test::bare_server("a"), settings());
  }

  state::TovraSettings settings() {
    return state.data.with([](const AppStateData& d) { return d.settings; });
  }
  AppStateData data() {
    return state.data.with([](const AppStateData& d) { return d; });
  }
  std::vector<std::string> starts() {
    std::vector<std::string> ids;
    for (const test::StartCall& call : fake.runtime.starts()) ids.push_back(call.server_id);
    return ids;
  }
  Result<state::AppSnapshot> poll() { return ensure_connection(fake.handle, state, subscription); }

  test::TempDir dir;
  std::atomic<std::uint64_t> now{kNow};
  std::optional<std::string> fail_journal_with;
  state::TovraAppState state{state::AppPaths::under(dir / "data"), state::initial_runtime_state(),
                             test::failing_journal(fail_journal_with), [this] { return now.load(); }};
  test::FakeApp fake;
  test::ScriptedSubscriptionRefresh subscription;
};

TEST_F(UpkeepTest, ADeadCoreIsReconnectedAndTheDelayHoldsBetweenFailedAttempts) {
  ASSERT_TRUE(poll());
  EXPECT_TRUE(starts().empty()) << "a running core needs nothing";

  fake.runtime.kill_core("sing-box stopped: signal: 9");
  const std::string candidate = "local proxy opened, but a full HTTPS request through it failed; x";
  fake.runtime.queue_start(test::StartOutcome::candidate(candidate));
  ASSERT_TRUE(poll());
  EXPECT_EQ(starts(), (std::vector<std::string>{"a"}));
  AppStateData d = data();
  EXPECT_FALSE(d.connecting);
  EXPECT_TRUE(d.wants_connection) << "a candidate's check may pass later";
  EXPECT_EQ(d.last_error, "auto reconnect failed: " + candidate);
  EXPECT_EQ(d.reconnect_attempts, 1u);
  // The attempt was announced before it ran.
  bool announced = false;
  for (const state::AppSnapshot& s : fake.events.snapshots()) {
    announced = announced || (s.connecting && s.last_error == "Auto reconnecting...");
  }
  EXPECT_TRUE(announced);

  now += 4999;
  ASSERT_TRUE(poll());
  EXPECT_EQ(starts().size(), 1u) << "the delay has not passed";
  now += 1;
  ASSERT_TRUE(poll());
  EXPECT_EQ(starts().size(), 2u);
  d = data();
  EXPECT_TRUE(d.core_process) << "the second attempt connected";
  EXPECT_FALSE(d.last_error);
  EXPECT_EQ(d.last_reconnect_attempt_ms, 0u);
  EXPECT_EQ(d.reconnect_attempts, 2u) << "a success does not reset the count";
}

TEST_F(UpkeepTest, AFailureThatWouldRepeatEndsTheWishToConnect) {
  // Decided by the failure's kind: a text that reads like a candidate's
  // does not make it one.
  for (const std::string& error : {std::string("sing-box core failed the release integrity check"),
                                  std::string("sing-box config check failed: unknown transport"),
                                  std::string("local proxy opened, but a full HTTPS request through it failed; x")}) {
    SCOPED_TRACE(error);
    state.data.with([](AppStateData& d) { d.wants_connection = true; });
    fake.runtime.simulate_running(state, test::bare_server("a"), settings());
    fake.runtime.kill_core("sing-box stopped");
    fake.runtime.queue_start(test::StartOutcome::failure(error));
    now += 60'000;
    ASSERT_TRUE(poll());
    const AppStateData d = data();
    EXPECT_FALSE(d.wants_connection);
    EXPECT_EQ(d.last_error, "auto reconnect failed: " + error);
    now += 60'000;
    const std::size_t tried = starts().size();
    ASSERT_TRUE(poll());
    EXPECT_EQ(starts().size(), tried) << "the next poll does not try again";
  }
}

TEST_F(UpkeepTest, AReconnectWhoseSaveFailedIsConnectedAndSaysWhy) {
  fake.runtime.kill_core("sing-box stopped");
  fail_journal_with = "disk full";
  const auto polled = poll();
  ASSERT_TRUE(polled);
  EXPECT_TRUE(polled->connected);
  const AppStateData d = data();
  EXPECT_TRUE(d.core_process);
  EXPECT_TRUE(d.wants_connection);
  EXPECT_FALSE(d.connecting);
  ASSERT_TRUE(d.last_error);
  EXPECT_NE(d.last_error->find("disk full"), std::string::npos) << *d.last_error;
  EXPECT_FALSE(d.last_error->starts_with("auto reconnect failed")) << *d.last_error;
}

TEST_F(UpkeepTest, TheSubscriptionRefreshFailsWithTheFixedTextAndBacksOff) {
  state.data.with([](AppStateData& d) {
    d.settings.auto_update_subscription = true;
    d.settings.subscription_url = "https://user:secret@panel.example.test/sub/token123";
    d.settings.last_subscription_update_ms = 0;
  });
  std::vector<std::string> fetched;
  std::optional<std::string> store_error;
  bool fetch_fails = true;
  subscription.on_download = [&](const std::string& url) -> Result<state::PendingSubscriptionStore> {
    fetched.push_back(url);
    if (fetch_fails) return fail(std::string("connect to https://user:secret@panel.example.test/sub/token123 failed"));
    return state::PendingSubscriptionStore{url, {}, {}, {}};
  };
  subscription.on_store = [&](const state::PendingSubscriptionStore& pending) -> Status {
    EXPECT_EQ(pending.url, fetched.back()) << "the store is of the answer just downloaded";
    if (store_error) return fail(*store_error);
    state.data.with([&](AppStateData& d) { d.settings.last_subscription_update_ms = now.load(); });
    return ok();
  };

  ASSERT_TRUE(poll());
  ASSERT_EQ(fetched.size(), 1u);
  AppStateData d = data();
  EXPECT_EQ(d.last_error, "Не удалось обновить подписку. Проверьте интернет и адрес подписки.");
  EXPECT_EQ(d.subscription_refresh_failures, 1u);
  const std::string log = test::read_all(state.paths.logs_dir / "tovra.log");
  EXPECT_NE(log.find("subscription refresh failed: "), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << "the cause is logged redacted: " << log;

  now += 59'999;
  ASSERT_TRUE(poll());
  EXPECT_EQ(fetched.size(), 1u) << "within the back-off";
  now += 1;
  store_error = "subscription returned no servers; the saved list was kept";
  fetch_fails = false;
  ASSERT_TRUE(poll());
  EXPECT_EQ(fetched.size(), 2u);
  d = data();
  EXPECT_EQ(d.last_error, store_error);
  EXPECT_EQ(d.subscription_refresh_failures, 2u);

  now += 300'000;
  store_error.reset();
  ASSERT_TRUE(poll());
  EXPECT_EQ(fetched.size(), 3u);
  EXPECT_EQ(data().subscription_refresh_failures, 0u);
  now += 300'000;
  ASSERT_TRUE(poll());
  EXPECT_EQ(fetched.size(), 3u) << "refreshed: not due for a day";
}

TEST_F(UpkeepTest, AQuitRefusesThePollAndTheStatsCommandAnswersTheSnapshot) {
  fake.runtime.kill_core("sing-box stopped");
  state.shutdown.request_stop();
  const auto refused = poll();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, state::kShutdownInProgress);
  EXPECT_TRUE(starts().empty());

  const std::size_t pushed = fake.events.snapshots().size();
  (void)refresh_runtime_stats(fake.handle, state);
  EXPECT_EQ(fake.events.snapshots().size(), pushed + 1);
}

TEST_F(UpkeepTest, TheHealthCheckSwitchedOffTellsOnlyWhetherTheCoreRuns) {
  state.data.with([](AppStateData& d) { d.settings.health_check_enabled = false; });
  CoreLocators locators;
  const HealthCheckInputs inputs{ConfigCheckContext{state.paths.config_dir, state.paths.logs_dir, locators, {},
                                                    std::string("s")},
                                 ProbeTargets{}};
  auto report = connection_health(fake.handle, state, inputs);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(*report, (ConnectionHealthReport{true, true, true, "", std::nullopt, "health check disabled"}));

  fake.runtime.kill_core("sing-box stopped");
  report = connection_health(fake.handle, state, inputs);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_FALSE(report->ok) << "no core runs";
  EXPECT_FALSE(report->core_alive);
  EXPECT_EQ(report->message, "health check disabled; the core is not running");
  EXPECT_EQ(fake.runtime.teardowns().size(), 1u) << "the dead core was taken down";

  state.data.with([](AppStateData& d) {
    d.settings.health_check_enabled = true;
    d.servers = state::ServerList{};
    d.selected_server_id.reset();
  });
  EXPECT_EQ(connection_health(fake.handle, state, inputs),
            Result<ConnectionHealthReport>(fail(std::string("server not selected"))));
}

}  // namespace
}  // namespace tovra::runtime
