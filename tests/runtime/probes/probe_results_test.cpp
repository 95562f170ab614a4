/*
 * Checks when finished probe results may be written into the shared application state. The fixture
 * keeps the server fingerprints and settings as they stood when the probe began, and passes both
 * along with the results. A test edits the live state in between, applies results and reads the
 * servers back to see which were accepted. One test runs a second thread that keeps replacing the
 * list during the write-backs. The last test stands apart and walks plain lists past AmneziaWG
 * servers.
 */
#include "desktop/runtime/probes/probe_results.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/state/records/probe_rules.h"
#include "tests/support/records.h"

namespace tovra::runtime {
namespace {

class ProbeResultsTest : public ::testing::Test {
 protected:
  ProbeResultsTest() {
    edit([&](state::AppStateData& d) {
      d.servers = std::vector<state::TovraServer>{test::outbound_server("a", "a"), test::outbound_server("b", "b"),
                                                  test::outbound_server("c", "c")};
      // Taken from the same state as the list, so until a test edits something, all three servers
      // count as the probed ones. Later edits to the state leave these copies alone.
      servers::collect_server_fingerprints(d.servers, probed);
      probe_settings = d.settings;
    });
  }
  template <class F>
  void edit(F&& f) {
    data.with(f);
  }
  // Returns a copy, so it stays usable after the list is replaced.
  state::TovraServer at(std::size_t i) const {
    return data.with([&](const state::AppStateData& d) { return d.servers[i]; });
  }
  // True as soon as one server was updated, even if other results were refused.
  bool apply(const std::vector<ProbeResult>& results) {
    return apply_probe_results(data, probe_settings, probed, results);
  }

  sync::Guarded<state::AppStateData> data{state::initial_runtime_state()};
  servers::FingerprintMap probed;
  state::TovraSettings probe_settings;
};

TEST_F(ProbeResultsTest, LatenciesAreStoredClampedAndMarkAvailability) {
  struct Case {
    std::uint64_t latency;
    std::uint64_t stored;
    bool available;
  };
  // Stored values stay within 1 to 9999, and 9999 itself means unavailable: 0 becomes 1, 50000
  // becomes 9999, and 9998 is the highest that still counts as available.
  for (const Case& c : {Case{0, 1, true}, Case{1, 1, true}, Case{9998, 9998, true}, Case{9999, 9999, false},
                        Case{50000, 9999, false}}) {
    SCOPED_TRACE(c.latency);
    EXPECT_TRUE(apply({{"a", c.latency}}));
    EXPECT_EQ(at(0).ping, c.stored);
    EXPECT_EQ(at(0).available, c.available);
    EXPECT_FALSE(at(1).ping.has_value());  // not in the results
  }
  // The later of two results for one id counts.
  EXPECT_TRUE(apply({{"b", 40}, {"b", 70}}));
  EXPECT_EQ(at(1).ping, 70u);
}

TEST_F(ProbeResultsTest, ChangedSettingsApplyNothing) {
  using Change = void (*)(state::TovraSettings&);
  const Change changes[] = {
      [](state::TovraSettings& s) { s.ping_timeout_ms += 1; },
      [](state::TovraSettings& s) { s.ping_method = s.ping_method == "tcp" ? "http_get" : "tcp"; },
      [](state::TovraSettings& s) { s.ping_test_url += "x"; },
      [](state::TovraSettings& s) { s.health_check_url += "x"; },
  };
  for (Change change : changes) {
    // Starts again from the probed settings, so exactly one field differs in each round.
    state::TovraSettings during = probe_settings;
    change(during);
    edit([&](state::AppStateData& d) { d.settings = during; });
    EXPECT_FALSE(apply({{"a", 10}, {"b", 20}}));
    EXPECT_FALSE(at(0).ping.has_value());
    EXPECT_FALSE(at(1).ping.has_value());
  }
  // Settings outside the four leave the results valid.
  edit([&](state::AppStateData& d) {
    d.settings = probe_settings;
    d.settings.proxy_port += 1;
  });
  EXPECT_TRUE(apply({{"a", 10}}));
}

TEST_F(ProbeResultsTest, OnlyServersThatAreStillTheProbedOnesAreUpdated) {
  // b was edited during the probe, d was added after it started.
  std::vector<state::TovraServer> list = {at(0), at(1), at(2), test::outbound_server("d", "d")};
  list[1].address = "moved.example.net";
  // The id stays "b", so matching by id alone would wrongly accept the 20 below.
  list[1].raw = *json::parse(R"({"type":"vless","server":"moved.example.net","server_port":443,"uuid":"u-b"})");
  list[2].name = "renamed";  // a name takes no part in the identity
  edit([&](state::AppStateData& d) { d.servers = std::move(list); });

  // "d" is in the list but has no fingerprint from the probe's start, so its 40 is dropped.
  EXPECT_TRUE(apply({{"a", 10}, {"b", 20}, {"c", 30}, {"d", 40}}));
  EXPECT_EQ(at(0).ping, 10u);
  EXPECT_FALSE(at(1).ping.has_value());
  EXPECT_EQ(at(2).ping, 30u);
  EXPECT_FALSE(at(3).ping.has_value());

  // Nothing that matches: false.
  EXPECT_FALSE(apply({{"b", 20}, {"zzz", 5}}));
}

// Another writer installs lists while the results are written back: each
// write-back goes into the list installed last, and loses none of the
// writer's changes.
TEST_F(ProbeResultsTest, AListInstalledMeanwhileIsWrittenIntoNotOver) {
  constexpr int kRenames = 3000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 1; i <= kRenames; ++i) {
      // Copying, renaming and installing happen within one edit; split in two, a ping written in
      // between would be overwritten by the older copy.
      edit([&](state::AppStateData& d) {
        std::vector<state::TovraServer> list = d.servers.to_vector();
        list[2].name = std::to_string(i);  // no part of the identity
        d.servers = std::move(list);
      });
    }
    done = true;
  });
  std::uint64_t latency = 1;
  // At least one write-back, even when the writer is done before this
  // thread first runs.
  do {
    EXPECT_TRUE(apply({{"a", ++latency}}));
  } while (!done);
  // Joined before the checks, so the last rename is in place whichever thread finished first.
  writer.join();
  EXPECT_EQ(at(0).ping, latency);
  EXPECT_EQ(at(2).name, std::to_string(kRenames));
  // A result for "b" must leave the ping of "a" and the name of "c" as they were.
  ASSERT_TRUE(apply({{"b", 5}}));
  EXPECT_EQ(at(0).ping, latency);
  EXPECT_EQ(at(2).name, std::to_string(kRenames));
}

TEST(NextNonAwgServer, SkipsAmneziaWgServersInListOrder) {
  state::TovraServer awg_protocol = test::bare_server("w1", "AmneziaWG");
  state::TovraServer awg_raw = test::bare_server("w2", "wireguard");
  // The protocol says "wireguard" here and only the raw type tells; "w3" has the same protocol
  // without that type and is kept.
  awg_raw.raw = *json::parse(R"({"type":"amneziawg"})");
  const std::vector<state::TovraServer> list = {awg_protocol, test::bare_server("a"), awg_raw,
                                                test::bare_server("w3", "wireguard"), test::bare_server("b")};
  std::vector<std::string> taken;
  // The call moves this iterator past the server it returns, which is what lets the loop end.
  auto it = list.begin();
  while (auto s = state::next_non_awg_server(it, list.end())) taken.push_back(s->id);
  EXPECT_EQ(taken, (std::vector<std::string>{"a", "w3", "b"}));

  const std::vector<state::TovraServer> only_awg = {awg_protocol, awg_raw};
  auto first = only_awg.begin();
  EXPECT_FALSE(state::next_non_awg_server(first, only_awg.end()).has_value());
  EXPECT_EQ(first, only_awg.end());
}

}  // namespace
}  // namespace tovra::runtime
