// The current run's part of a core's error log: an earlier run's failure is
// never read as today's, and a huge log is read only at its end.

#include <gtest/gtest.h>

#include <string>

#include "desktop/runtime/cores/core_run_log.h"
#include "tests/support/temp_dir.h"

namespace tovra::runtime {
namespace {

std::string lines(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

TEST(CoreRunLog, OnlyTheCurrentRunIsRead) {
  test::TempDir dir;
  const auto log = dir / "core-err.log";
  EXPECT_EQ(core_log_run_start(log), 0u);
  test::write_all(log, "FATAL earlier run: permission denied\n");
  const std::uint64_t start = core_log_run_start(log);
  EXPECT_EQ(*read_run_tail(log, start), "");
  test::write_all(log, "FATAL earlier run: permission denied\nstarted\nexiting\n");
  EXPECT_EQ(*read_run_tail(log, start), "started\nexiting");
}

TEST(CoreRunLog, TheTailIsTheLast24LinesReadFromABoundedEnd) {
  test::TempDir dir;
  const auto log = dir / "core-err.log";
  test::write_all(log, lines(1, 2000));
  std::string last24 = lines(1977, 2000);
  last24.pop_back();
  EXPECT_EQ(*read_run_tail(log, 0), last24);
  // Only the last 64 bytes are read: the first line there is cut.
  const std::string tail = *read_run_tail(log, 0, 24, 64);
  EXPECT_LE(tail.size(), 64u);
  EXPECT_TRUE(tail.ends_with("line 2000"));
}

TEST(CoreRunLog, AReplacedLogIsReadFromItsBeginningAndAMissingOneFails) {
  test::TempDir dir;
  const auto log = dir / "core-err.log";
  test::write_all(log, "short\n");
  EXPECT_EQ(*read_run_tail(log, 10'000), "short");
  EXPECT_FALSE(read_run_tail(dir / "missing.log", 0));
}

TEST(DescribeSingBoxStop, TheReasonAndWhetherTheWishToStayConnectedEnds) {
  const platform::ExitStatus one{1, false};
  struct Case {
    std::string tail;
    bool early;
    std::string error;
    bool ends;
  };
  const Case cases[] = {
      {"", true, "sing-box stopped: exit code: 1", true},
      {"", false, "sing-box stopped: exit code: 1", false},
      {"ordinary failure", false, "sing-box stopped: exit code: 1: ordinary failure", false},
      {"open x: permission denied", false, "sing-box stopped: exit code: 1: open x: permission denied", true},
      {"goroutine\npanic: boom", false, "sing-box stopped: exit code: 1: panic: boom", true},
      {"inet4_address", false,
       "sing-box stopped: exit code: 1: sing-box 1.13 rejected deprecated TUN address fields. Tovra now uses only "
       "inbound.address; regenerate config with Round10.",
       true},
      {"  \n ", false, "sing-box stopped: exit code: 1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    const CoreStopReport report = describe_sing_box_stop(one, c.tail, c.early);
    EXPECT_EQ(report.last_error, c.error);
    EXPECT_EQ(report.ends_wanted_connection, c.ends);
  }
  EXPECT_EQ(describe_sing_box_stop({0xc0000005u, false}, "", false).last_error,
            "sing-box stopped: exit code: 0xc0000005");
}

}  // namespace
}  // namespace tovra::runtime
