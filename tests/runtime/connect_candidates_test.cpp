// The automatic server choice of a connect without a server id: which
// servers are candidates and in which order, when the next one is tried, and
// the texts when none passes. Over the recording runtime and a scripted
// probe; the real cores' version is in with_cores/.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "desktop/runtime/connect_flow.h"
#include "desktop/runtime/messages.h"
#include "desktop/state/records/settings.h"
#include "tests/runtime/probes/scripted_prober.h"
#include "tests/support/fake_runtime.h"
#include "tests/support/protect_env.h"
#include "tests/support/records.h"
#include "tests/support/temp_dir.h"

namespace tovra::runtime {
namespace {

using Latencies = std::vector<std::pair<std::string, std::uint64_t>>;
using test::StartOutcome;

// Puts the id into the key, so each server's raw configuration differs: "w" gives "k-w". The id
// goes into the JSON unescaped, so it must hold no quote or backslash, or the parse result
// dereferenced here has no value.
state::TovraServer awg_server(const std::string& id) {
  state::TovraServer s = test::bare_server(id, "amneziawg");
  s.raw = *json::parse(R"({"type":"amneziawg","private_key":"k-)" + id + R"("})");
  return s;
}

// Fixture for connects that name no server. A test calls install() first, then measured() if the
// cache is to be fresh, queues the outcomes of the starts, and connects; started() then gives the
// order in which servers were tried, and the prober tells whether anything was measured anew.
class ConnectCandidatesTest : public ::testing::Test {
 protected:
  ConnectCandidatesTest() {
    std::filesystem::create_directories(state.paths.logs_dir);
    std::filesystem::create_directories(state.paths.config_dir);
    fake.runtime.set_prober(prober);
  }
  ~ConnectCandidatesTest() override { fake.pool.wait_idle(); }

  // Turns the automatic choice on each time, because with it off a connect without an id goes to
  // the selected server.
  void install(std::vector<state::TovraServer> list, const char* mode = "proxy") {
    state.data.with([&](state::AppStateData& d) {
      d.servers = std::move(list);
      d.settings.connection_mode = mode;
      d.settings.fastest_enabled = true;
    });
  }
  // A fresh measurement of the installed servers in the cache.
  void measured(Latencies latencies) {
    const auto [servers, settings] = state.data.with([](const state::AppStateData& d) {
      return std::pair{d.servers.to_vector(), d.settings};
    });
    // The key is computed from the servers and settings installed at this moment, so install() has
    // to come before measured(); a list or mode installed later would not be the one this key was
    // made from.
    const std::uint64_t key = fake.runtime.fastest_fingerprint(servers, settings);
    state.fastest_cache.with([&](state::FastestCache& c) {
      c.fingerprint = key;
      c.latencies = std::move(latencies);
      c.measured_at = std::chrono::steady_clock::now();
    });
  }
  Result<state::AppSnapshot> connect() { return connect_guarded(fake.handle, state, std::nullopt); }
  std::vector<std::string> started() {
    std::vector<std::string> ids;
    for (const test::StartCall& call : fake.runtime.starts()) ids.push_back(call.server_id);
    return ids;
  }

  test::TempDir dir;
  test::ScopedConfigHome home{dir / "config-home"};
  state::TovraAppState state{state::AppPaths::under(dir / "data")};
  std::shared_ptr<test::ScriptedProber> prober = std::make_shared<test::ScriptedProber>();
  test::FakeApp fake;
};

// Servers a..n around an AmneziaWG one, and a measurement in which "c"
// appears twice (the later latency counts), "z" measured 0, "n" did not
// answer and "u" was not measured.
std::vector<state::TovraServer> mixed_list() {
  return {test::bare_server("a"), test::bare_server("ba"), awg_server("w"), test::bare_server("b"),
          test::bare_server("c"), test::bare_server("z"), test::bare_server("n"), test::bare_server("u")};
}
// The resulting order is b, ba, c, a. The two at 100 come first, b ahead of ba although ba is
// earlier in both lists, so neither list's order settles the tie. Then c with 200, not the 50 that
// would have put it first, and a with 300. The entries 0 and 9999 and the missing u give no
// candidate.
const Latencies kMeasured{{"a", 300}, {"c", 50}, {"ba", 100}, {"b", 100}, {"z", 0}, {"n", 9999}, {"c", 200}};

TEST_F(ConnectCandidatesTest, TriesTheAnsweringServersFastestFirstUntilOnePasses) {
  struct Case {
    const char* what;
    const char* mode;
    // One outcome is used up by each start, in order, and a start that finds none queued succeeds.
    // In the first case b takes the only failure, so ba connects; in TUN mode four failures use up
    // the measured servers and w connects.
    std::vector<StartOutcome> outcomes;
    std::vector<std::string> started;
    std::optional<std::string> error;  // none: connected to the last one started
  };
  // Differs from the texts of the earlier failures, so the expected error shows that the last
  // candidate's text is reported and not the first's.
  const std::string last_text = msg::awg_tunnel_unreachable("no route");
  // Outcomes made with candidate() let the choice move on, those made with failure() end it. The
  // fourth case gives a failure() the wording of a candidate's, and still only b is started.
  const Case cases[] = {
      {"the second passes",
       "proxy",
       {StartOutcome::candidate(msg::candidate_failed("no answer"))},
       {"b", "ba"},
       std::nullopt},
      {"every candidate fails its check: the last one's text",
       "proxy",
       {StartOutcome::candidate(msg::candidate_failed("no answer")),
        StartOutcome::candidate(msg::local_proxy_failed("timed out"), StartOutcome::Kind::FailAfterTeardown),
        StartOutcome::candidate(msg::tunnel_unreachable("outside")), StartOutcome::candidate(last_text)},
       {"b", "ba", "c", "a"},
       last_text + "; rollback succeeded"},
      {"any other failure ends the attempt",
       "proxy",
       {StartOutcome::candidate(msg::candidate_failed("no answer")), StartOutcome::failure("sing-box check failed: bad")},
       {"b", "ba"},
       "sing-box check failed: bad; rollback succeeded"},
      {"the failure's kind decides, not its text",
       "proxy",
       {StartOutcome::failure(msg::candidate_failed("reads like one"))},
       {"b"},
       msg::candidate_failed("reads like one") + "; rollback succeeded"},
      {"TUN mode: the AmneziaWG servers last, unmeasured",
       "tun",
       {StartOutcome::candidate(msg::candidate_failed("1")), StartOutcome::candidate(msg::candidate_failed("2")),
        StartOutcome::candidate(msg::candidate_failed("3")), StartOutcome::candidate(msg::candidate_failed("4"))},
       {"b", "ba", "c", "a", "w"},
       std::nullopt},
  };
  // Each case ends with a disconnect, since an automatic connect while a server is running would
  // keep that server and start nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake.runtime.clear_calls();
    install(mixed_list(), c.mode);
    // Measured anew for each case, after install(), because the mode is among the settings the key
    // is made from.
    measured(kMeasured);
    for (const StartOutcome& o : c.outcomes) fake.runtime.queue_start(o);
    const Result<state::AppSnapshot> got = connect();
    EXPECT_EQ(started(), c.started);
    // The prober is not reset between cases, so a probe in one case would fail this check in the
    // later ones too.
    EXPECT_TRUE(prober->probed().empty()) << "the fresh measurement is used";
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, *c.error);
    } else {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->active_server_id, c.started.back());
      const auto saved = state::parse_settings_json(test::read_all(state.paths.settings_file));
      ASSERT_TRUE(saved);
      // The server that passed becomes the stored selection, not the first one tried.
      EXPECT_EQ(saved->selected_server_id, c.started.back());
      EXPECT_TRUE(saved->fastest_enabled) << "the automatic choice leaves fastest selection on";
    }
    (void)disconnect_command(fake.handle, state);
  }
}

// Three ways to be left without a candidate: no servers, only servers that proxy mode leaves out,
// and latencies of 9999 and 0, which both count as no answer.
TEST_F(ConnectCandidatesTest, WithoutACandidateNoServerPassed) {
  struct Case {
    const char* what;
    std::vector<state::TovraServer> servers;
    Latencies latencies;
  };
  const Case cases[] = {
      {"an empty list", {}, {}},
      {"only AmneziaWG servers in proxy mode", {awg_server("w1"), awg_server("w2")}, {}},
      {"no server answered", {test::bare_server("a"), test::bare_server("b")}, {{"a", 9999}, {"b", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake.runtime.clear_calls();
    install(c.servers);
    measured(c.latencies);
    const Result<state::AppSnapshot> got = connect();
    ASSERT_FALSE(got);
    // The caller's text carries the rollback's result, while last_error, checked below, keeps the
    // bare reason.
    EXPECT_EQ(got.error().message, "No server passed the HTTPS connection check; rollback succeeded");
    EXPECT_TRUE(started().empty());
    EXPECT_EQ(state.data.with([](const state::AppStateData& d) { return d.last_error; }),
              "No server passed the HTTPS connection check");
  }
  // Checked once for all three cases: a fresh measurement counts as one even when it holds no
  // latencies, so nothing is probed again.
  EXPECT_TRUE(prober->probed().empty());
}

TEST_F(ConnectCandidatesTest, WithoutAFreshMeasurementTheServersAreMeasuredFirst) {
  // measured() is left out on purpose, so the connect has to probe. The default proxy mode keeps w
  // out of both the probing and the starts, and dead, given no answer below, is probed but never
  // started.
  install({test::bare_server("slow"), awg_server("w"), test::bare_server("fast"), test::bare_server("dead")});
  prober->answer("slow", 400);
  prober->answer("fast", 40);
  // The single failure goes to fast, measured at 40, so the connect moves on to slow at 400, which
  // finds no outcome queued and passes.
  fake.runtime.queue_start(StartOutcome::candidate(msg::candidate_failed("no answer")));
  const Result<state::AppSnapshot> got = connect();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(started(), (std::vector<std::string>{"fast", "slow"}));
  std::vector<std::string> probed = prober->probed();
  // Sorted because the test fixes which servers are probed, not the order in which the probes
  // come.
  std::sort(probed.begin(), probed.end());
  EXPECT_EQ(probed, (std::vector<std::string>{"dead", "fast", "slow"}));
  EXPECT_EQ(prober->methods(), (std::vector<std::string>(3, "http_get")));
}

}  // namespace
}  // namespace tovra::runtime
