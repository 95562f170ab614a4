// The probe runner and the fastest measurement over a scripted probe: the
// window and the deadlines, the latencies recorded, the cache's freshness and
// key, one measurement at a time, and when the background measurement starts
// and how it ends.

#include "desktop/runtime/probes/fastest_measurement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desktop/runtime/probes/probe_runner.h"
#include "desktop/runtime/upkeep.h"
#include "desktop/state/store/operation_guard.h"
#include "tests/runtime/probes/scripted_prober.h"
#include "tests/support/fake_runtime.h"
#include "tests/support/records.h"
#include "tests/support/scripted_subscription_refresh.h"
#include "tests/support/temp_dir.h"

namespace tovra::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Latencies = std::vector<std::pair<std::string, std::uint64_t>>;

state::TovraServer awg_server(const std::string& id) {
  state::TovraServer s = test::bare_server(id, "amneziawg");
  s.raw = *json::parse(R"({"type":"amneziawg","private_key":"k-)" + id + R"("})");
  return s;
}

std::vector<state::TovraServer> servers_named(std::initializer_list<const char*> ids) {
  std::vector<state::TovraServer> list;
  for (const char* id : ids) list.push_back(test::outbound_server(id, std::string("host-") + id));
  return list;
}

TEST(FastestCacheTest, FreshnessDependsOnAgeAndOnWhetherAnyServerAnswered) {
  const Clock::time_point now = Clock::now();
  struct Case {
    const char* what;
    std::optional<Clock::duration> age;
    Latencies latencies;
    bool fresh;
  };
  const Case cases[] = {
      {"good result, 299 s", 299s, {{"a", 250}}, true},
      {"good result, 300 s", 300s, {{"a", 250}}, false},
      {"good result among failures, 200 s", 200s, {{"a", 9999}, {"b", 40}}, true},
      {"only failures, 59 s", 59s, {{"a", 9999}, {"b", 9999}}, true},
      {"only failures, 60 s", 60s, {{"a", 9999}}, false},
      {"nothing measured, 10 s", 10s, {}, true},
      {"nothing measured, 60 s", 60s, {}, false},
      {"never measured", std::nullopt, {{"a", 250}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    state::FastestCache cache;
    cache.latencies = c.latencies;
    if (c.age) cache.measured_at = now - *c.age;
    EXPECT_EQ(fastest_cache_is_fresh(cache, now), c.fresh);
  }
}

TEST(ProbeRunnerLimitsTest, WindowTimeoutAndDeadlineFollowTheMethodAndTheListSize) {
  struct Window {
    const char* method;
    std::size_t servers;
    std::size_t window;
  };
  for (const Window& w : {Window{"http_get", 19, 6}, Window{"http_get", 20, 8}, Window{"core", 59, 8},
                          Window{"http_get", 60, 10}, Window{"", 200, 10}, Window{"tcp", 39, 12},
                          Window{"tcp", 40, 16}, Window{"icmp", 1, 12}, Window{"http_head", 100, 16},
                          Window{" TCP ", 40, 16}, Window{"ICMP", 1, 12}}) {
    SCOPED_TRACE(std::string(w.method) + " " + std::to_string(w.servers));
    EXPECT_EQ(probe_window(w.method, w.servers), w.window);
  }
  struct Limits {
    const char* method;
    std::uint64_t ping_timeout_ms;
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds deadline;
  };
  for (const Limits& l : {Limits{"http_get", 500, 1000ms, 11000ms}, Limits{"core", 20000, 15000ms, 25000ms},
                          Limits{"http_head", 3000, 3000ms, 13000ms}, Limits{"tcp", 500, 1000ms, 1000ms},
                          Limits{"icmp", 20000, 15000ms, 15000ms}, Limits{" ICMP ", 20000, 15000ms, 15000ms},
                          Limits{"Core", 20000, 15000ms, 25000ms}}) {
    SCOPED_TRACE(std::string(l.method) + " " + std::to_string(l.ping_timeout_ms));
    state::TovraSettings settings = state::default_settings();
    settings.ping_method = l.method;
    settings.ping_timeout_ms = l.ping_timeout_ms;
    EXPECT_EQ(probe_timeout(settings), l.timeout);
    EXPECT_EQ(probe_deadline(settings), l.deadline);
  }
}

// The state, the fake runtime with the scripted probe, and the pool.
struct ProbeScene {
  ProbeScene() {
    std::filesystem::create_directories(state.paths.logs_dir);
    fake.runtime.set_prober(prober);
  }
  ~ProbeScene() { fake.pool.wait_idle(); }

  void install(std::vector<state::TovraServer> list) {
    state.data.with([&](state::AppStateData& d) { d.servers = std::move(list); });
  }
  std::vector<state::TovraServer> servers() {
    return state.data.with([](const state::AppStateData& d) { return d.servers.to_vector(); });
  }
  state::TovraSettings settings() {
    return state.data.with([](const state::AppStateData& d) { return d.settings; });
  }
  std::uint64_t current_key() { return fake.runtime.fastest_fingerprint(servers(), settings()); }
  // The key is read before the cache's lock is taken: the data lock ranks
  // above it.
  void key_cache_for_current() {
    const std::uint64_t key = current_key();
    state.fastest_cache.with([key](state::FastestCache& c) { c.fingerprint = key; });
  }
  // The cache as a measurement of the current servers left it `age` ago.
  void store(Latencies latencies, Clock::duration age = 0s) {
    const std::uint64_t key = current_key();
    state.fastest_cache.with([&](state::FastestCache& c) {
      c.fingerprint = key;
      c.latencies = std::move(latencies);
      c.measured_at = Clock::now() - age;
    });
  }
  std::vector<ProbeResult> measure(std::optional<Clock::time_point> not_before = std::nullopt) {
    return measure_fastest(fake.handle, state, servers(), settings(), not_before);
  }

  test::TempDir dir;
  state::TovraAppState state{state::AppPaths::under(dir / "data")};
  std::shared_ptr<test::ScriptedProber> prober = std::make_shared<test::ScriptedProber>();
  test::FakeApp fake;
};

class ProbeFixture : public ::testing::Test, public ProbeScene {};

using ProbeRunnerTest = ProbeFixture;

TEST_F(ProbeRunnerTest, KeepsTheWindowFullAndReportsEachServerOnce) {
  std::vector<state::TovraServer> list;
  for (int i = 0; i < 25; ++i) {
    list.push_back(test::bare_server("s" + std::to_string(i)));
    prober->answer(list.back().id, 100 + i);
  }
  prober->set_delay(30ms);
  const std::vector<ProbeOutcome> outcomes =
      run_probes(fake.handle, state, prober, list, settings(), 1000ms, 5000ms, 8);
  EXPECT_EQ(prober->peak(), 8);
  ASSERT_EQ(outcomes.size(), list.size());
  std::vector<bool> seen(list.size(), false);
  for (const ProbeOutcome& o : outcomes) {
    ASSERT_LT(o.index, list.size());
    EXPECT_FALSE(seen[o.index]);
    seen[o.index] = true;
    ASSERT_TRUE(o.latency);
    EXPECT_EQ(*o.latency, 100 + o.index);
  }
}

TEST_F(ProbeRunnerTest, AProbePastItsDeadlineIsAbandonedAndItsLateAnswerDropped) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> still_blocked{false};
  prober->answer("slow", 5);
  prober->answer("quick", 7);
  prober->set_hook([&](const std::string& id) {
    if (id != "slow") return;
    still_blocked = true;
    released.wait_for(10s);
    still_blocked = false;
  });
  const std::vector<ProbeOutcome> outcomes = run_probes(
      fake.handle, state, prober, {test::bare_server("slow"), test::bare_server("quick")}, settings(), 100ms, 200ms, 1);
  // The runner did not wait for the slow probe: it is still blocked.
  EXPECT_TRUE(still_blocked.load());
  release.set_value();
  fake.pool.wait_idle();
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].index, 0u);
  ASSERT_FALSE(outcomes[0].latency);
  EXPECT_EQ(outcomes[0].latency.error().message, "ping timeout");
  EXPECT_EQ(outcomes[1].index, 1u);
  EXPECT_EQ(outcomes[1].latency, Result<std::uint64_t>(7));
}

TEST_F(ProbeRunnerTest, ASweepRecordsFailuresAsNoAnswerAndZeroAsOne) {
  prober->answer("zero", 0);
  prober->answer("ok", 250);
  prober->answer("huge", 12000);
  prober->answer("refused", fail(std::string("connect failed: refused")));
  // Its core is missing: no probe is made, and no answer is made up.
  prober->answer("no-core", 30);
  prober->cannot_probe("no-core", "sing-box not found: /data/core/sing-box");
  std::vector<state::TovraServer> list = servers_named({"zero", "ok", "huge", "refused", "unscripted", "no-core"});
  std::vector<ProbeResult> results = ping_servers_concurrently(fake.handle, state, list, settings());
  std::map<std::string, std::uint64_t> by_id;
  for (const ProbeResult& r : results) by_id[r.server_id] = r.latency_ms;
  EXPECT_EQ(results.size(), 5u);
  EXPECT_EQ(by_id, (std::map<std::string, std::uint64_t>{
                       {"zero", 1}, {"ok", 250}, {"huge", 9999}, {"refused", 9999}, {"unscripted", 9999}}));
  const std::vector<std::string> probed = prober->probed();
  EXPECT_EQ(std::count(probed.begin(), probed.end(), "no-core"), 0);
  EXPECT_TRUE(ping_servers_concurrently(fake.handle, state, {}, settings()).empty());
}

TEST_F(ProbeRunnerTest, AQuitStopsTheSweep) {
  std::vector<state::TovraServer> list;
  for (int i = 0; i < 30; ++i) list.push_back(test::bare_server("s" + std::to_string(i)));
  // The whole first window is in flight when the quit comes: the first
  // probe asks for it once six have started, the others wait for it.
  const auto wait_until = [](const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
  };
  prober->set_hook([&](const std::string& id) {
    if (id == "s0") {
      wait_until([&] { return prober->probed().size() >= 6; });
      state.shutdown.request_stop();
    } else {
      wait_until([&] { return state.shutdown.stop_requested(); });
    }
  });
  prober->set_delay(20ms);
  const std::vector<ProbeOutcome> outcomes = run_probes(fake.handle, state, prober, list, settings(), 1000ms, 5000ms, 6);
  EXPECT_LT(outcomes.size(), list.size());
  EXPECT_EQ(prober->probed().size(), 6u) << "nothing starts after the quit";
}

using MeasureFastestTest = ProbeFixture;

TEST_F(MeasureFastestTest, StoresAMeasurementUnderItsKeyAndReusesItWhileFresh) {
  install(servers_named({"a", "b"}));
  prober->answer("a", 120);
  prober->answer("b", 80);
  key_cache_for_current();
  const std::vector<ProbeResult> first = measure();
  EXPECT_EQ(first.size(), 2u);
  const state::FastestCache cache = state.fastest_cache.copy();
  EXPECT_EQ(cache.fingerprint, current_key());
  ASSERT_TRUE(cache.measured_at);
  EXPECT_EQ(cache.latencies.size(), 2u);

  // Without an instant, and with one before the measurement: the cache.
  EXPECT_EQ(measure().size(), 2u);
  EXPECT_EQ(measure(*cache.measured_at - 1s).size(), 2u);
  EXPECT_EQ(prober->probed().size(), 2u);
  // An instant after it asks for a newer measurement.
  EXPECT_EQ(measure(Clock::now()).size(), 2u);
  EXPECT_EQ(prober->probed().size(), 4u);
}

TEST_F(MeasureFastestTest, MeasuresWithHttpGetWhateverTheSettingSays) {
  install(servers_named({"a", "b"}));
  state.data.with([](state::AppStateData& d) { d.settings.ping_method = "tcp"; });
  (void)measure();
  EXPECT_EQ(prober->methods(), (std::vector<std::string>{"http_get", "http_get"}));
}

TEST_F(MeasureFastestTest, ASecondCallWaitsForTheFirstAndTakesItsResults) {
  install(servers_named({"a", "b", "c"}));
  for (const char* id : {"a", "b", "c"}) prober->answer(id, 50);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  prober->set_hook([&](const std::string&) { released.wait_for(10s); });
  auto first = std::async(std::launch::async, [&] { return measure(); });
  auto second = std::async(std::launch::async, [&] { return measure(); });
  for (int i = 0; i < 500 && state.fastest_lock.contenders() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(state.fastest_lock.contenders(), 2u) << "both measurements queue on the one lock";
  release.set_value();
  EXPECT_EQ(first.get().size(), 3u);
  EXPECT_EQ(second.get().size(), 3u);
  EXPECT_EQ(prober->probed().size(), 3u) << "one sweep";
}

TEST_F(MeasureFastestTest, AStaleKeyIsKeyedAnewForTheCurrentServers) {
  install(servers_named({"a", "b"}));
  prober->answer("a", 30);
  state.fastest_cache.with([](state::FastestCache& c) {
    c.fingerprint = 12345;
    c.latencies = {{"old", 10}};
    c.measured_at = Clock::now();
  });
  const std::vector<ProbeResult> got = measure();
  EXPECT_EQ(got.size(), 2u);
  const state::FastestCache cache = state.fastest_cache.copy();
  EXPECT_EQ(cache.fingerprint, current_key());
  const std::map<std::string, std::uint64_t> stored(cache.latencies.begin(), cache.latencies.end());
  EXPECT_EQ(stored, (std::map<std::string, std::uint64_t>{{"a", 30}, {"b", 9999}}));
}

TEST_F(MeasureFastestTest, ServersThatAreNoLongerCurrentGetNoAnswer) {
  install(servers_named({"a", "b"}));
  key_cache_for_current();
  const std::uint64_t key = current_key();
  const std::vector<ProbeResult> got =
      measure_fastest(fake.handle, state, servers_named({"a"}), settings(), std::nullopt);
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(prober->probed().empty());
  EXPECT_EQ(state.fastest_cache.copy().fingerprint, key) << "the current key stays";
}

TEST_F(MeasureFastestTest, ACommitDuringTheMeasurementDiscardsItsResults) {
  install(servers_named({"a", "b"}));
  prober->answer("a", 30);
  prober->answer("b", 40);
  key_cache_for_current();
  prober->set_hook([&](const std::string& id) {
    if (id != "a") return;
    // What a committed change of the list does to the cache meanwhile.
    state.fastest_cache.with([](state::FastestCache& c) { c.fingerprint ^= 1; });
  });
  EXPECT_TRUE(measure().empty());
  const state::FastestCache cache = state.fastest_cache.copy();
  EXPECT_TRUE(cache.latencies.empty());
  EXPECT_FALSE(cache.measured_at);
}

// Two servers to measure around an AmneziaWG one, the cache keyed for them
// and empty.
struct BackgroundScene : ProbeScene {
  BackgroundScene() {
    install({test::outbound_server("a", "alpha"), awg_server("w"), test::outbound_server("b", "beta")});
    prober->answer("a", 90);
    prober->answer("b", 40);
    key_cache_for_current();
  }
};

class BackgroundMeasurementTest : public ::testing::Test, public BackgroundScene {};

TEST(BackgroundMeasurementStartTest, StartsOnlyWhenDue) {
  struct Case {
    const char* what;
    std::function<void(BackgroundScene&)> setup;
    bool starts;
  };
  const Case cases[] = {
      {"all conditions hold", [](BackgroundScene&) {}, true},
      {"fastest selection off, ping method http_get",
       [](BackgroundScene& t) {
         t.state.data.with([](state::AppStateData& d) { d.settings.fastest_enabled = false; });
       },
       true},
      {"fastest selection off, another ping method",
       [](BackgroundScene& t) {
         t.state.data.with([](state::AppStateData& d) {
           d.settings.fastest_enabled = false;
           d.settings.ping_method = "HTTP_GET";
         });
       },
       false},
      {"a connect is under way",
       [](BackgroundScene& t) { t.state.data.with([](state::AppStateData& d) { d.connecting = true; }); },
       false},
      {"a connection runs",
       [](BackgroundScene& t) {
         t.state.data.with([](state::AppStateData& d) { d.core_process = state::ChildProcessRecord{7, "sing-box", 1}; });
       },
       false},
      {"an AmneziaWG tunnel runs",
       [](BackgroundScene& t) {
         t.state.data.with([](state::AppStateData& d) { d.awg_runtime = state::AwgRuntimeRecord{}; });
       },
       false},
      {"only AmneziaWG servers", [](BackgroundScene& t) { t.install({awg_server("w")}); }, false},
      {"the cache is fresh", [](BackgroundScene& t) { t.store({{"a", 90}}); }, false},
      {"one already runs", [](BackgroundScene& t) { t.state.fastest_running = true; }, false},
      {"the program is quitting", [](BackgroundScene& t) { t.state.shutdown.request_stop(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BackgroundScene t;
    c.setup(t);
    const bool was_running = t.state.fastest_running.load();
    maybe_start_fastest_measurement(t.fake.handle, t.state);
    t.fake.pool.wait_idle();
    std::vector<std::string> probed = t.prober->probed();
    EXPECT_EQ(!probed.empty(), c.starts);
    if (c.starts) {
      // Probes run side by side: in any order.
      std::ranges::sort(probed);
      EXPECT_EQ(probed, (std::vector<std::string>{"a", "b"})) << "AmneziaWG servers are never measured";
    }
    EXPECT_EQ(t.state.fastest_running.load(), was_running && !c.starts);
  }
}

// Without AmneziaWG servers the measurement works on the installed list
// itself; a list installed meanwhile must not pull it away underneath.
TEST(BackgroundMeasurementStartTest, AListReplacedDuringTheMeasurementIsMeasuredAsItStarted) {
  ProbeScene t;
  t.install(servers_named({"a", "b", "c"}));
  t.prober->answer("a", 70);
  t.prober->answer("b", 30);
  t.prober->answer("c", 50);
  t.key_cache_for_current();
  t.prober->set_hook([&](const std::string& id) {
    if (id == "a") t.install(servers_named({"x"}));
  });
  maybe_start_fastest_measurement(t.fake.handle, t.state);
  t.fake.pool.wait_idle();
  std::vector<std::string> probed = t.prober->probed();
  std::sort(probed.begin(), probed.end());
  EXPECT_EQ(probed, (std::vector<std::string>{"a", "b", "c"}));
  const state::FastestCache cache = t.state.fastest_cache.copy();
  ASSERT_EQ(cache.latencies.size(), 3u);
  std::map<std::string, std::uint64_t> latency(cache.latencies.begin(), cache.latencies.end());
  EXPECT_EQ(latency, (std::map<std::string, std::uint64_t>{{"a", 70}, {"b", 30}, {"c", 50}}));
  EXPECT_FALSE(t.state.fastest_running.load());
}

TEST_F(BackgroundMeasurementTest, TheUpkeepPollStartsADueMeasurementWhileAnotherCommandHoldsTheLock) {
  std::optional<sync::FifoGuard> other_command;
  {
    auto guard = state::begin_operation(state);
    ASSERT_TRUE(guard);
    other_command.emplace(std::move(*guard));
  }
  test::ScriptedSubscriptionRefresh no_refresh;
  std::thread poll([&] { (void)ensure_connection(fake.handle, state, no_refresh); });
  // The poll waits for the lock; the measurement it started does not.
  for (int i = 0; i < 500 && prober->probed().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  fake.pool.wait_idle();
  std::vector<std::string> probed = prober->probed();
  std::sort(probed.begin(), probed.end());
  EXPECT_EQ(probed, (std::vector<std::string>{"a", "b"})) << "measured before the poll got the lock";
  other_command.reset();
  poll.join();
}

TEST_F(BackgroundMeasurementTest, FillsTheCacheAndPushesTheSnapshotNamingTheFastest) {
  maybe_start_fastest_measurement(fake.handle, state);
  fake.pool.wait_idle();
  const state::FastestCache cache = state.fastest_cache.copy();
  EXPECT_TRUE(fastest_cache_is_fresh(cache));
  EXPECT_EQ(cache.latencies.size(), 2u);
  EXPECT_FALSE(state.fastest_running.load());
  const std::vector<state::AppSnapshot> events = fake.events.snapshots();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].stats.fastest_server_id, "b");
  EXPECT_EQ(events[0].stats.fastest_ping, 40u);
  // Fresh now: the next chance starts nothing.
  maybe_start_fastest_measurement(fake.handle, state);
  fake.pool.wait_idle();
  EXPECT_EQ(prober->probed().size(), 2u);
}

// Without the core the pings run, the servers stay unmeasured: the
// snapshot gives them no made-up "no answer" from the cache.
TEST_F(BackgroundMeasurementTest, ServersThatCannotBeProbedHereStayUnmeasured) {
  prober->cannot_probe("a", "sing-box not found: /data/core/sing-box");
  maybe_start_fastest_measurement(fake.handle, state);
  fake.pool.wait_idle();
  const state::FastestCache cache = state.fastest_cache.copy();
  EXPECT_EQ(cache.latencies, (std::vector<std::pair<std::string, std::uint64_t>>{{"b", 40}}));
  const std::vector<state::AppSnapshot> events = fake.events.snapshots();
  ASSERT_EQ(events.size(), 1u);
  for (const state::TovraServer& s : events[0].servers) {
    SCOPED_TRACE(s.id);
    if (s.id == "b") {
      EXPECT_EQ(s.ping, 40u);
    } else {
      EXPECT_FALSE(s.ping.has_value());
      EXPECT_TRUE(s.available);
    }
  }
}

// A runtime whose probe cannot be made once: the measurement throws.
class FailingOnceRuntime : public test::FakeConnectionRuntime {
 public:
  std::shared_ptr<const state::ServerProber> server_prober(state::AppHandle& app, state::TovraAppState& s) override {
    if (!failed_.exchange(true)) throw std::runtime_error("cores could not be located");
    return FakeConnectionRuntime::server_prober(app, s);
  }

 private:
  std::atomic<bool> failed_{false};
};

TEST_F(BackgroundMeasurementTest, AMeasurementThatFailsStillLetsTheNextOneStart) {
  FailingOnceRuntime runtime;
  runtime.set_prober(prober);
  state::AppHandle handle{runtime, fake.launch_at_login, fake.events, fake.pool};
  maybe_start_fastest_measurement(handle, state);
  fake.pool.wait_idle();
  EXPECT_FALSE(state.fastest_running.load());
  EXPECT_TRUE(prober->probed().empty());
  maybe_start_fastest_measurement(handle, state);
  fake.pool.wait_idle();
  EXPECT_EQ(prober->probed().size(), 2u);
}

TEST_F(BackgroundMeasurementTest, TheMeasurementHoldsNeitherTheOperationLockNorThePingLock) {
  std::vector<bool> free;
  std::mutex m;
  prober->set_hook([&](const std::string&) {
    // One probe tries at a time: two probes' tries of the same lock at once
    // would see each other's, not the measurement's.
    std::lock_guard lk(m);
    const bool operation = state.operation_lock.try_lock();
    if (operation) state.operation_lock.unlock();
    const bool ping = state.ping_lock.try_lock();
    if (ping) state.ping_lock.unlock();
    free.push_back(operation && ping);
  });
  maybe_start_fastest_measurement(fake.handle, state);
  fake.pool.wait_idle();
  EXPECT_EQ(free, (std::vector<bool>{true, true}));
}

}  // namespace
}  // namespace tovra::runtime
