// The ping commands over the recording runtime and a scripted probe: what
// each method measures, the reuse of the fastest cache, what is written,
// saved and pushed, the locks the measurement holds, and the answers of a
// failed single ping.

#include "desktop/runtime/probes/ping_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/runtime/cores/core_failure.h"
#include "desktop/state/records/engine_choice.h"
#include "desktop/state/records/server_list.h"
#include "tests/runtime/probes/scripted_prober.h"
#include "tests/support/fake_runtime.h"
#include "tests/support/protect_env.h"
#include "tests/support/records.h"
#include "tests/support/temp_dir.h"

namespace tovra::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

state::TovraServer awg_server(const std::string& id) {
  state::TovraServer s = test::bare_server(id, "amneziawg");
  s.raw = *json::parse(R"({"type":"amneziawg","private_key":"k-)" + id + R"("})");
  return s;
}

state::TovraServer xray_server(const std::string& id) {
  state::TovraServer s = test::bare_server(id);
  s.raw = *json::parse(R"({"type":"vless","server":"x.example.net","server_port":443,"uuid":"u",)"
                       R"("transport":{"type":"kcp"}})");
  return s;
}

class PingCommandsTest : public ::testing::Test {
 protected:
  PingCommandsTest() {
    std::filesystem::create_directories(state.paths.logs_dir);
    std::filesystem::create_directories(state.paths.config_dir);
    fake.runtime.set_prober(prober);
    state.data.with([](state::AppStateData& d) {
      d.servers = {test::outbound_server("a", "alpha"), awg_server("w"), test::outbound_server("b", "beta")};
      // No background measurement: only what the commands do is looked at.
      d.settings.fastest_enabled = false;
    });
  }
  ~PingCommandsTest() override { fake.pool.wait_idle(); }

  void method(const char* m) {
    state.data.with([m](state::AppStateData& d) { d.settings.ping_method = m; });
  }
  const state::TovraServer& server(const state::AppStateData& d, const std::string& id) {
    return *state::find_server(d.servers, id);
  }
  state::AppStateData data() {
    return state.data.with([](const state::AppStateData& d) { return d; });
  }
  // The pings saved in servers.json, by id.
  std::map<std::string, std::optional<std::uint64_t>> saved_pings() {
    std::map<std::string, std::optional<std::uint64_t>> out;
    const auto list = json::parse(test::read_all(state.paths.servers_file));
    if (!list || !list->is_array()) return out;
    for (const json::Value& s : list->as_array()) {
      const json::Value* ping = s.get("ping");
      out[*s.get_string("id")] = ping != nullptr && ping->kind() == json::Value::Kind::Unsigned ? std::optional(ping->as_unsigned()) : std::nullopt;
    }
    return out;
  }
  std::string app_log() { return test::read_all(state.paths.logs_dir / "tovra.log"); }

  test::TempDir dir;
  test::ScopedConfigHome home{dir / "config-home"};
  state::TovraAppState state{state::AppPaths::under(dir / "data")};
  std::shared_ptr<test::ScriptedProber> prober = std::make_shared<test::ScriptedProber>();
  test::FakeApp fake;
};

TEST_F(PingCommandsTest, PingAllWithHttpGetMeasuresAllButAmneziaWgServersAndSavesThem) {
  prober->answer("a", 120);
  // b does not answer.
  const Result<state::AppSnapshot> got = ping_all_servers(fake.handle, state, false);
  ASSERT_TRUE(got) << got.error().message;
  std::vector<std::string> probed = prober->probed();
  std::sort(probed.begin(), probed.end());
  EXPECT_EQ(probed, (std::vector<std::string>{"a", "b"}));

  const state::AppStateData d = data();
  EXPECT_EQ(server(d, "a").ping, 120u);
  EXPECT_TRUE(server(d, "a").available);
  EXPECT_EQ(server(d, "b").ping, 9999u);
  EXPECT_FALSE(server(d, "b").available);
  EXPECT_FALSE(server(d, "w").ping.has_value()) << "an AmneziaWG server gets no result with http_get";
  EXPECT_EQ(saved_pings(), (std::map<std::string, std::optional<std::uint64_t>>{
                               {"a", 120}, {"w", std::nullopt}, {"b", 9999}}));
  EXPECT_EQ(got->stats.available_servers, 1u);
  ASSERT_EQ(fake.events.snapshots().size(), 1u);
  EXPECT_EQ(fake.events.snapshots()[0].stats.available_servers, 1u);
  const std::string log = app_log();
  EXPECT_NE(log.find("ping_all start servers=3 method=http_get timeout_ms=5000"), std::string::npos) << log;
  EXPECT_NE(log.find("fastest sweep start servers=2"), std::string::npos) << log;
  EXPECT_NE(log.find("results=2 available=1"), std::string::npos) << log;
}

TEST_F(PingCommandsTest, PingAllReusesAFreshMeasurementOnlyWhenAsked) {
  const std::uint64_t key = state.data.with([&](const state::AppStateData& d) {
    return fake.runtime.fastest_fingerprint(d.servers, d.settings);
  });
  state.fastest_cache.with([&](state::FastestCache& c) {
    c.fingerprint = key;
    c.latencies = {{"a", 70}, {"b", 9999}};
    c.measured_at = Clock::now() - 100s;
  });
  prober->answer("a", 300);
  prober->answer("b", 200);

  ASSERT_TRUE(ping_all_servers(fake.handle, state, true));
  EXPECT_TRUE(prober->probed().empty());
  EXPECT_EQ(server(data(), "a").ping, 70u);

  ASSERT_TRUE(ping_all_servers(fake.handle, state, false));
  EXPECT_EQ(prober->probed().size(), 2u) << "a measurement from before the command does not count";
  EXPECT_EQ(server(data(), "a").ping, 300u);
  EXPECT_EQ(server(data(), "b").ping, 200u);
}

TEST_F(PingCommandsTest, PingAllWithAnotherMethodProbesEveryServer) {
  method("tcp");
  for (const char* id : {"a", "w", "b"}) prober->answer(id, 15);
  ASSERT_TRUE(ping_all_servers(fake.handle, state, false));
  EXPECT_EQ(prober->probed().size(), 3u);
  EXPECT_EQ(prober->methods(), (std::vector<std::string>(3, "tcp")));
  EXPECT_EQ(server(data(), "w").ping, 15u);
  EXPECT_FALSE(state.fastest_cache.copy().measured_at) << "only http_get sweeps fill the fastest cache";
}

TEST_F(PingCommandsTest, ResultsOfChangedSettingsOrServersAreDropped) {
  struct Case {
    const char* what;
    std::function<void(state::AppStateData&)> change;
    std::optional<std::uint64_t> a_ping;
    std::optional<std::uint64_t> b_ping;
  };
  const Case cases[] = {
      {"the ping time-out changed", [](state::AppStateData& d) { d.settings.ping_timeout_ms = 7000; }, std::nullopt,
       std::nullopt},
      {"server a was edited",
       [](state::AppStateData& d) {
         std::vector<state::TovraServer> list = d.servers.to_vector();
         list[0] = test::outbound_server("a", "gamma");
         d.servers = std::move(list);
       },
       std::nullopt, 25},
  };
  method("tcp");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    state.data.with([](state::AppStateData& d) {
      d.servers = {test::outbound_server("a", "alpha"), test::outbound_server("b", "beta")};
      d.settings.ping_timeout_ms = 5000;
    });
    std::once_flag once;
    prober->answer("a", 25);
    prober->answer("b", 25);
    prober->set_hook([&](const std::string&) { std::call_once(once, [&] { state.data.with(c.change); }); });
    const std::size_t events = fake.events.snapshots().size();
    ASSERT_TRUE(ping_all_servers(fake.handle, state, false));
    const state::AppStateData d = data();
    EXPECT_EQ(server(d, "a").ping, c.a_ping);
    EXPECT_EQ(server(d, "b").ping, c.b_ping);
    EXPECT_EQ(fake.events.snapshots().size(), events + 1) << "pushed all the same";
  }
}

TEST_F(PingCommandsTest, TheMeasurementRunsOutsideTheOperationLock) {
  for (const char* m : {"http_get", "tcp"}) {
    SCOPED_TRACE(m);
    method(m);
    std::mutex mu;
    std::vector<bool> free;
    prober->set_hook([&](const std::string&) {
      // One probe at a time asks, so that two never see each other's try.
      std::lock_guard lk(mu);
      const bool taken = state.operation_lock.try_lock();
      if (taken) state.operation_lock.unlock();
      free.push_back(taken);
    });
    ASSERT_TRUE(ping_all_servers(fake.handle, state, false));
    (void)ping_server(fake.handle, state, "a");
    EXPECT_FALSE(free.empty());
    EXPECT_EQ(std::count(free.begin(), free.end(), false), 0);
    prober->set_hook({});
  }
}

TEST_F(PingCommandsTest, PingServerRecordsTheOutcomeAndAnswersTheFailureText) {
  const state::TovraServer xray = xray_server("x");
  ASSERT_TRUE(state::needs_xray_engine(xray));
  state.data.with([&](state::AppStateData& d) {
    std::vector<state::TovraServer> list = d.servers.to_vector();
    list.push_back(xray);
    d.servers = std::move(list);
  });
  const std::string xray_error = "probe failed; xray runtime category: http-503";
  struct Case {
    const char* id;
    Result<std::uint64_t> answer;
    std::optional<std::string> reply_error;
    std::uint64_t ping;
  };
  const Case cases[] = {
      {"a", 0, std::nullopt, 1},
      {"b", 48, std::nullopt, 48},
      {"a", fail(std::string("connect failed: refused")),
       "Server data-plane probe failed; the server was marked unavailable", 9999},
      {"b", fail(std::string("Unsupported transport in this profile (TCP header)")),
       "Unsupported transport in this profile (TCP header)", 9999},
      {"x", fail(xray_error), xhttp_probe_failure_message(xray_error), 9999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + (c.answer ? "answers" : c.answer.error().message));
    prober->answer(c.id, c.answer);
    const std::size_t events = fake.events.snapshots().size();
    const Result<state::AppSnapshot> got = ping_server(fake.handle, state, c.id);
    if (c.reply_error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, *c.reply_error);
    } else {
      ASSERT_TRUE(got) << got.error().message;
    }
    EXPECT_EQ(server(data(), c.id).ping, c.ping);
    EXPECT_EQ(server(data(), c.id).available, c.ping < 9999);
    EXPECT_EQ(saved_pings()[c.id], c.ping) << "saved, failure or not";
    EXPECT_EQ(fake.events.snapshots().size(), events + 1) << "pushed, failure or not";
  }
  const std::string log = app_log();
  EXPECT_NE(log.find("ping_server start id=x engine=xray method=http_get timeout_ms=5000"), std::string::npos) << log;
  EXPECT_NE(log.find("ping_server failed id=a ping=9999 elapsed_ms="), std::string::npos) << log;
  EXPECT_NE(log.find("ping_server ok id=b ping=48 elapsed_ms="), std::string::npos) << log;
}

// A probe that cannot be made here (its core is missing) measures nothing:
// neither command marks the server unreachable, and the single ping says why.
TEST_F(PingCommandsTest, AServerThatCannotBeProbedHereKeepsItsPing) {
  const std::string missing = "sing-box not found: /data/core/sing-box";
  prober->answer("a", 120);
  prober->answer("b", 48);
  prober->cannot_probe("b", missing);
  for (const char* m : {"http_get", "tcp"}) {
    SCOPED_TRACE(m);
    method(m);
    ASSERT_TRUE(ping_all_servers(fake.handle, state, false));
    EXPECT_EQ(server(data(), "a").ping, 120u);
    EXPECT_FALSE(server(data(), "b").ping.has_value());
    EXPECT_TRUE(server(data(), "b").available);
  }
  const std::size_t events = fake.events.snapshots().size();
  const Result<state::AppSnapshot> got = ping_server(fake.handle, state, "b");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, missing);
  EXPECT_FALSE(server(data(), "b").ping.has_value());
  EXPECT_EQ(saved_pings()["b"], std::nullopt);
  EXPECT_EQ(fake.events.snapshots().size(), events) << "nothing changed, nothing to push";
  const std::vector<std::string> probed = prober->probed();
  EXPECT_EQ(std::count(probed.begin(), probed.end(), "b"), 0);
}

TEST_F(PingCommandsTest, RefusalsChangeNothing) {
  for (const char* id : {"missing", "A"}) {  // ids are compared exactly
    const Result<state::AppSnapshot> got = ping_server(fake.handle, state, id);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "server not found");
  }
  state.shutdown.request_stop();
  for (const auto& run : {std::function<Result<state::AppSnapshot>()>([&] { return ping_server(fake.handle, state, "a"); }),
                          std::function<Result<state::AppSnapshot>()>([&] { return ping_all_servers(fake.handle, state, true); })}) {
    const Result<state::AppSnapshot> got = run();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "application shutdown is already in progress");
  }
  EXPECT_TRUE(prober->probed().empty());
  EXPECT_TRUE(fake.events.snapshots().empty());
  EXPECT_FALSE(std::filesystem::exists(state.paths.servers_file));
}

}  // namespace
}  // namespace tovra::runtime
