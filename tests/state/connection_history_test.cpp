/*
 * Saves, loads, appends to and clears the connection history file in a temporary directory and
 * checks what is left on disk. Loading gives a list, or nullopt when the file is missing or its
 * content is refused. Appending adds to what loads, starts from an empty list if nothing does, and
 * keeps the newest 500. The last test runs appends and clears from several threads against one
 * shared state.
 */
#include <gtest/gtest.h>

#include "desktop/state/store/connection_history.h"

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "desktop/state/store/app_state.h"
#include "tests/support/temp_dir.h"

namespace tovra::state {
namespace {

// The varying fields are derived from n, so an entry identifies itself when read back. The race
// test relies on this: it takes upload_bytes as the sequence number and event as the mark of the
// thread.
ConnectionHistoryEntry entry(std::uint64_t n, std::string event = "connected") {
  ConnectionHistoryEntry e;
  e.time = std::to_string(1700000000 + n) + ".250";
  e.event = std::move(event);
  e.server_id = "srv-" + std::to_string(n);
  e.server_name = "Node " + std::to_string(n);
  e.mode = "tun";
  e.upload_bytes = n;
  e.download_bytes = n * 2;
  e.message = "sing-box started";
  return e;
}

// The range is half-open: entries(0, 3) gives 0, 1 and 2.
std::vector<ConnectionHistoryEntry> entries(std::uint64_t from, std::uint64_t to) {
  std::vector<ConnectionHistoryEntry> list;
  for (std::uint64_t n = from; n < to; ++n) list.push_back(entry(n));
  return list;
}

class ConnectionHistoryTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  // Built from dir, and file from state, so the three members must keep this order.
  TovraAppState state{AppPaths::under(dir.path())};
  std::filesystem::path file = state.paths.history_file;
};

TEST_F(ConnectionHistoryTest, FileFormatIsAnIndentedArrayWithEveryKeyAndNulls) {
  ConnectionHistoryEntry bare;
  // The server id and name left unset here are written as null, while time and mode, also unset,
  // are written as empty strings.
  bare.event = "disconnected";
  bare.message = "user disconnect";
  ConnectionHistoryEntry full = entry(1);
  // The largest 64-bit value has to survive the round trip digit for digit; a reader going through
  // double would round it.
  full.upload_bytes = UINT64_MAX;
  ASSERT_TRUE(save_connection_history(file, {bare, full}));
  EXPECT_EQ(test::read_all(file),
            "[\n"
            "  {\n"
            "    \"time\": \"\",\n"
            "    \"event\": \"disconnected\",\n"
            "    \"server_id\": null,\n"
            "    \"server_name\": null,\n"
            "    \"mode\": \"\",\n"
            "    \"upload_bytes\": 0,\n"
            "    \"download_bytes\": 0,\n"
            "    \"message\": \"user disconnect\"\n"
            "  },\n"
            "  {\n"
            "    \"time\": \"1700000001.250\",\n"
            "    \"event\": \"connected\",\n"
            "    \"server_id\": \"srv-1\",\n"
            "    \"server_name\": \"Node 1\",\n"
            "    \"mode\": \"tun\",\n"
            "    \"upload_bytes\": 18446744073709551615,\n"
            "    \"download_bytes\": 2,\n"
            "    \"message\": \"sing-box started\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(load_connection_history(file), (std::vector<ConnectionHistoryEntry>{bare, full}));

  EXPECT_EQ(connection_history_json({bare}),
            "[{\"time\":\"\",\"event\":\"disconnected\",\"server_id\":null,\"server_name\":null,\"mode\":\"\","
            "\"upload_bytes\":0,\"download_bytes\":0,\"message\":\"user disconnect\"}]");
  EXPECT_EQ(connection_history_json({}), "[]");
}

TEST_F(ConnectionHistoryTest, ReadingRules) {
  ConnectionHistoryEntry positional;
  positional.time = "1.000";
  positional.event = "connected";
  positional.server_name = "N";
  positional.mode = "tun";
  positional.upload_bytes = 1;
  positional.download_bytes = 2;
  positional.message = "m";
  ConnectionHistoryEntry short_array;
  short_array.time = "t";
  short_array.event = "e";
  ConnectionHistoryEntry max_counter;
  max_counter.download_bytes = UINT64_MAX;

  using List = std::vector<ConnectionHistoryEntry>;
  struct Case {
    const char* name;
    std::string text;
    std::optional<List> expected;
  };
  // An entry may be an object, where missing keys take defaults, or an array in key order, which
  // may stop early but not hold a ninth element. Keys match by exact case, so "Time" is skipped as
  // unknown. Null is accepted for server_id but not for time or a counter, and one bad entry
  // refuses the whole list.
  const Case cases[] = {
      {"empty array, white space after", "[] \n\t", List{}},
      {"empty object is all defaults", "[{}]", List{ConnectionHistoryEntry{}}},
      {"unknown keys skipped, null id", R"([{"server_id":null,"extra":{"a":[1,2]},"Time":"x"}])",
       List{ConnectionHistoryEntry{}}},
      {"array form", R"([["1.000","connected",null,"N","tun",1,2,"m"]])", List{positional}},
      {"short array form", R"([["t","e"]])", List{short_array}},
      {"largest counter", R"([{"download_bytes":18446744073709551615}])", List{max_counter}},
      {"object at the top", R"({"time":"1.000"})", std::nullopt},
      {"not JSON", "history", std::nullopt},
      {"trailing text", "[] []", std::nullopt},
      {"negative counter", R"([{"time":"1.000"},{"upload_bytes":-5}])", std::nullopt},
      {"fraction counter", R"([{"upload_bytes":1.5}])", std::nullopt},
      {"counter too large", R"([{"upload_bytes":18446744073709551616}])", std::nullopt},
      {"null counter", R"([{"download_bytes":null}])", std::nullopt},
      {"null text", R"([{"time":null}])", std::nullopt},
      {"number as text", R"([{"mode":1}])", std::nullopt},
      {"repeated key", R"([{"event":"a","event":"a"}])", std::nullopt},
      {"ninth element", R"([["t","e",null,null,"tun",0,0,"m",1]])", std::nullopt},
      {"element is a number", "[1]", std::nullopt},
      {"invalid UTF-8", "[{\"message\":\"\xff\"}]", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_all(file, c.text);
    EXPECT_EQ(load_connection_history(file), c.expected);
  }
  // A missing file loads as nullopt, like a damaged one; an empty list means a file holding an
  // empty array.
  std::filesystem::remove(file);
  EXPECT_EQ(load_connection_history(file), std::nullopt);
}

TEST_F(ConnectionHistoryTest, AppendCreatesTheFileAndKeepsTheNewest500) {
  append_connection_history(state, entry(0));
  EXPECT_EQ(load_connection_history(file), entries(0, 1));

  ASSERT_TRUE(save_connection_history(file, entries(0, 500)));
  // 500 entries plus one makes 501, so entry 0 drops off and 1 to 500 remain.
  append_connection_history(state, entry(500));
  EXPECT_EQ(load_connection_history(file), entries(1, 501));

  // A longer list written by other means is read whole, and cut at the next append.
  ASSERT_TRUE(save_connection_history(file, entries(0, 600)));
  EXPECT_EQ(load_connection_history(file)->size(), 600u);
  // 600 stored plus one gives 601; the oldest 101 go, leaving 101 to 600.
  append_connection_history(state, entry(600));
  EXPECT_EQ(load_connection_history(file), entries(101, 601));
}

TEST_F(ConnectionHistoryTest, DamagedFileIsStartedAfreshByTheNextAppend) {
  for (const std::string damaged : {"{\"time\":\"1\"}", "not json", "[{\"upload_bytes\":-5}]"}) {
    SCOPED_TRACE(damaged);
    test::write_all(file, damaged);
    append_connection_history(state, entry(7));
    EXPECT_EQ(load_connection_history(file), entries(7, 8));
  }
}

TEST_F(ConnectionHistoryTest, ClearLeavesAnEmptyArrayAndReportsAFailedWrite) {
  ASSERT_TRUE(save_connection_history(file, entries(0, 3)));
  ASSERT_TRUE(clear_connection_history(state));
  EXPECT_EQ(test::read_all(file), "[]");
  EXPECT_EQ(load_connection_history(file), std::vector<ConnectionHistoryEntry>{});

  // A folder in the file's place: the clear fails and says why; an append
  // fails silently and changes nothing.
  TovraAppState blocked_state(AppPaths::under(dir / "blocked"));
  const std::filesystem::path blocked = blocked_state.paths.history_file;
  std::filesystem::create_directories(blocked);
  const Status cleared = clear_connection_history(blocked_state);
  ASSERT_FALSE(cleared);
  EXPECT_NE(cleared.error().message.find("failed to atomically replace persistent file"), std::string::npos);
  append_connection_history(blocked_state, entry(1));
  EXPECT_TRUE(std::filesystem::is_directory(blocked));
}

// Two appenders and a clearer race on one file. Whatever the interleaving,
// the file must end as each appender's entries since the last clear: none
// that finished before that clear began (no resurrection), all that began
// after it returned (no lost append), each thread's in its order.
TEST_F(ConnectionHistoryTest, ConcurrentAppendsAndClearsNeverUndoEachOther) {
  constexpr int kThreads = 2;
  constexpr std::uint64_t kPerThread = 60;
  // One interleaving rarely shows a fault; a few rounds make a miss unlikely.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Each round starts with no file, as entries left from the round before would be taken for
    // this one's.
    std::filesystem::remove(file);
    std::atomic<std::uint64_t> started[kThreads] = {};
    std::atomic<std::uint64_t> finished[kThreads] = {};
    std::atomic<int> running{kThreads};

    std::vector<std::thread> appenders;
    for (int t = 0; t < kThreads; ++t) {
      appenders.emplace_back([&, t] {
        for (std::uint64_t i = 0; i < kPerThread; ++i) {
          // started goes up before the append and finished after it, so at any moment the number
          // of entries this thread has really added lies between the two.
          started[t].store(i + 1);
          append_connection_history(state, entry(i, "thread-" + std::to_string(t)));
          finished[t].store(i + 1);
        }
        running.fetch_sub(1);
      });
    }

    // For the last clear: appends finished before it began, begun before it returned.
    std::uint64_t done_before[kThreads] = {};
    std::uint64_t begun_by_end[kThreads] = {};
    int clears = 0;
    std::uint64_t seen = 0;
    while (running.load() > 0) {
      const std::uint64_t total = finished[0].load() + finished[1].load();
      // Waits for at least five more finished appends before each clear, so that clears fall among
      // the appends and do not come back to back.
      if (total < seen + 5) {
        std::this_thread::yield();
        continue;
      }
      seen = total;
      // Read before the clear begins, while started is read after it returns. Moving either to the
      // other side of the clear would make the bounds below too strict, and a correct run could
      // fail.
      for (int t = 0; t < kThreads; ++t) done_before[t] = finished[t].load();
      EXPECT_TRUE(clear_connection_history(state));  // no ASSERT while the threads run
      for (int t = 0; t < kThreads; ++t) begun_by_end[t] = started[t].load();
      ++clears;
    }
    for (std::thread& th : appenders) th.join();
    ASSERT_GT(clears, 0);

    const auto history = load_connection_history(file);
    ASSERT_TRUE(history);
    for (int t = 0; t < kThreads; ++t) {
      SCOPED_TRACE("thread " + std::to_string(t));
      std::vector<std::uint64_t> kept;
      for (const ConnectionHistoryEntry& e : *history) {
        if (e.event == "thread-" + std::to_string(t)) kept.push_back(e.upload_bytes);
      }
      // The kept entries are a contiguous run up to the thread's last entry.
      const std::uint64_t first = kPerThread - kept.size();
      // With 60 appends and 20 entries left, first is 40 and the entries must be 40 to 59 in
      // order; a gap or a swap breaks the match. If none are left, first is 60 and the loop does
      // not run.
      for (std::size_t k = 0; k < kept.size(); ++k) EXPECT_EQ(kept[k], first + k);
      // If 35 appends had finished before the last clear, entries 0 to 34 must be gone, so first
      // is at least 35.
      EXPECT_GE(first, done_before[t]) << "an entry cleared before was brought back";
      // If 42 had begun by the time it returned, entry 42 and later ones must have survived, so
      // first is at most 42.
      EXPECT_LE(first, begun_by_end[t]) << "an append after the clear was lost";
    }
  }
}

}  // namespace
}  // namespace tovra::state
