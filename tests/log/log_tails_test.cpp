#include "desktop/log/log_tails.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "common/text/text.h"
#include "tests/support/temp_dir.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tovra::log {
namespace {

std::string numbered_lines(int from, int to, std::string_view prefix = "line ") {
  std::string out;
  for (int i = from; i <= to; ++i) out += std::string(prefix) + std::to_string(i) + "\n";
  return out;
}

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(part); pos != std::string_view::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

class LogTailsTest : public ::testing::Test {
 protected:
  void write(std::string_view name, const std::string& bytes) { test::write_all(dir / std::string(name), bytes); }
  test::TempDir dir;
};

TEST_F(LogTailsTest, ShownTailsPerFile) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string_view, std::string>> files;
    std::string expected;
  };
  const Case cases[] = {
      {"no files", {}, "No logs yet.\n"},
      {"only the core's output", {{"core-out.log", "a\nb\r\nc"}}, "--- core-out.log ---\na\nb\nc\n"},
      {"an empty file gives its header",
       {{"tovra.log", ""}, {"core-err.log", "x\n"}},
       "--- tovra.log ---\n--- core-err.log ---\nx\n"},
      {"the newest 180 lines of a long log", {{"tovra.log", numbered_lines(1, 500)}},
       "--- tovra.log ---\n" + numbered_lines(321, 500)},
      // Bytes that are not UTF-8 show as U+FFFD; the file is not hidden.
      {"bytes that are not UTF-8", {{"core-err.log", "ok\nbad \xff\xfe end\n"}},
       "--- core-err.log ---\nok\nbad \xEF\xBF\xBD\xEF\xBF\xBD end\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir logs;
    for (const auto& [name, bytes] : c.files) test::write_all(logs / std::string(name), bytes);
    EXPECT_EQ(collect_log_tails(logs.path()), c.expected);
  }
}

TEST_F(LogTailsTest, ReadsOnlyABoundedTailAndDropsTheLineItCuts) {
  write("tovra.log", "first line that is long\nsecond\nthird\n");
  // The last 11 bytes are "cond\nthird\n": the cut "cond" is no line of the
  // file and is left out. From 14 bytes on, "second" is whole again.
  EXPECT_EQ(read_log_tail(dir / "tovra.log", 10, 11), (std::vector<std::string>{"third"}));
  EXPECT_EQ(read_log_tail(dir / "tovra.log", 10, 14), (std::vector<std::string>{"second", "third"}));
  EXPECT_EQ(read_log_tail(dir / "tovra.log", 1, 100), (std::vector<std::string>{"third"}));
  EXPECT_EQ(read_log_tail(dir / "tovra.log", 10, 100), (std::vector<std::string>{"first line that is long", "second", "third"}));
  // One line longer than the bound still shows its end, from a whole character.
  write("core-out.log", "\xD0\x96\xD0\x96\xD0\x96 tail");
  EXPECT_EQ(read_log_tail(dir / "core-out.log", 10, 10), (std::vector<std::string>{"\xD0\x96\xD0\x96 tail"}));
  EXPECT_EQ(read_log_tail(dir / "missing.log", 10), std::nullopt);
}

TEST_F(LogTailsTest, ExcerptGivesEachLogItsShareAndDropsTheOldestLines) {
  write("tovra.log", numbered_lines(1, 400, "app "));
  std::string core;
  for (int i = 1; i <= 400; ++i) core += "+0000 2026-01-01 00:00:00 ERROR [1 0ms] failure " + std::to_string(i) + "\n";
  write("core-err.log", core);
  const std::string excerpt = support_log_excerpt(dir.path());

  // Both logs are there with their newest lines; the long core log did not
  // push the application log out.
  EXPECT_NE(excerpt.find("--- tovra.log ---\n"), std::string::npos);
  EXPECT_NE(excerpt.find("app 400\n"), std::string::npos);
  EXPECT_NE(excerpt.find("failure 400\n"), std::string::npos);
  EXPECT_EQ(excerpt.find("app 1\n"), std::string::npos);
  EXPECT_EQ(excerpt.find("failure 1\n"), std::string::npos);
  EXPECT_EQ(count_of(excerpt, "app "), 150u);
  EXPECT_EQ(count_of(excerpt, "failure "), 150u);
  EXPECT_TRUE(excerpt.ends_with("failure 400\n"));
}

TEST_F(LogTailsTest, ExcerptGivesWhatOneLogLeavesToTheOthers) {
  write("tovra.log", numbered_lines(1, 400, "app "));
  write("core-err.log", "");
  const std::string excerpt = support_log_excerpt(dir.path());
  EXPECT_EQ(count_of(excerpt, "app "), 300u);
  EXPECT_TRUE(excerpt.ends_with("--- core-err.log ---\n"));
  EXPECT_NE(excerpt.find("app 101\napp 102\n"), std::string::npos);
}

TEST_F(LogTailsTest, ExcerptCutsByCharactersFromTheOldestEnd) {
  // 300 lines of 1000 characters: more than 60000 characters in all.
  std::string app;
  for (int i = 1; i <= 300; ++i) app += std::to_string(1000 + i) + std::string(996, 'x') + "\n";
  write("tovra.log", app);
  const std::string excerpt = support_log_excerpt(dir.path());
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < excerpt.size(); ++chars) text::next_code_point(excerpt, pos);
  EXPECT_LE(chars, 60000u);
  EXPECT_TRUE(excerpt.ends_with("1300" + std::string(996, 'x') + "\n"));  // the newest line, whole
  EXPECT_EQ(excerpt.find("1001x"), std::string::npos);
}

TEST_F(LogTailsTest, ExcerptKeepsOnlyWarningsAndErrorsOfTheCoresWithHostsMasked) {
  write("tovra.log", "1718000000.000 connect server=srv-1 uuid=0123abcd-4567-89ef-abcd-0123456789ef\n");
  write("core-err.log",
        "+0000 2026-01-01 00:00:00 INFO [1 0ms] inbound/mixed[mixed-in]: inbound connection to www.visited-site.example:443\n"
        "+0000 2026-01-01 00:00:01 \x1b[31mERROR\x1b[0m [2 5ms] outbound/vless[proxy]: dial tcp 203.0.113.5:443: "
        "connection refused\n"
        "+0000 2026-01-01 00:00:02 WARN [3 0ms] dns: lookup private-host.example.org on [2001:db8::53]:53 failed\n"
        "2026/01/01 00:00:03 [Warning] fetching https://rules.example.net/list?token=abc failed\n"
        "2026/01/01 00:00:04 [Info] accepted 198.51.100.7:5000\n"
        "panic: runtime error: index out of range\n");
  write("core-out.log", "+0000 2026-01-01 00:00:05 DEBUG quiet.example.com\n");
  const std::string excerpt = support_log_excerpt(dir.path());

  EXPECT_EQ(excerpt,
            "--- tovra.log ---\n"
            "1718000000.000 connect server=srv-1 uuid=[redacted]\n"
            "--- core-err.log ---\n"
            "+0000 2026-01-01 00:00:01 ERROR [2 5ms] outbound/vless[proxy]: dial tcp [redacted-address]: connection refused\n"
            "+0000 2026-01-01 00:00:02 WARN [3 0ms] dns: lookup [redacted-host] on [redacted-address] failed\n"
            "2026/01/01 00:00:03 [Warning] fetching [redacted-url] failed\n"
            "panic: runtime error: index out of range\n"
            "--- core-out.log ---\n");
}

TEST_F(LogTailsTest, ExcerptMasksTheApplicationLogAsTheCoreLogs) {
  const std::string key = "mF8gBvBGC6XjUPqM0mfoEHp5QL4XWwBGYtfAXc8WRnU=";
  write("tovra.log",
        "1718000000.000 connect to node.example.net:443 via 198.51.100.4 (vless://node.example.net:443/[redacted])\n"
        "1718000001.000 socks user alice pass hunter2 accepted\n"
        "1718000002.000 the user wrote: my password is 'hunter 3'\n"
        "1718000003.000 awg: key " + key + " peer " + key.substr(0, 43) + " handshake done\n"
        "1718000004.000 settings.json could not be read; peer closed the connection\n");
  EXPECT_EQ(support_log_excerpt(dir.path()),
            "--- tovra.log ---\n"
            "1718000000.000 connect to [redacted-host] via [redacted-address] [redacted-url]\n"
            "1718000001.000 socks user alice pass [redacted] accepted\n"
            "1718000002.000 the user wrote: my password is [redacted]\n"
            "1718000003.000 awg: key [redacted-key] peer [redacted-key] handshake done\n"
            "1718000004.000 settings.json could not be read; peer closed the connection\n");
}

#ifndef _WIN32
// A FIFO in the logs folder would block an ordinary open for good, and a link
// there would show a file from elsewhere: both are left out.
TEST_F(LogTailsTest, OnlyTheFoldersOwnRegularFilesAreRead) {
  test::TempDir outside;
  test::write_all(outside / "private.txt", "not a log\n");
  std::filesystem::create_symlink(outside / "private.txt", dir / "tovra.log");
  const std::filesystem::path fifo = dir / "core-err.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write("core-out.log", "out\n");

  auto tails = std::async(std::launch::async, [&] { return collect_log_tails(dir.path()); });
  if (tails.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
    ADD_FAILURE() << "reading the logs blocked on the FIFO";
    // A writer that comes and goes ends the reader's wait.
    ::close(::open(fifo.c_str(), O_WRONLY));
  }
  EXPECT_EQ(tails.get(), "--- core-out.log ---\nout\n");
  EXPECT_EQ(read_log_tail(dir / "tovra.log", 10), std::nullopt);
}
#endif

TEST(CoreLogLines, WarningAndErrorLevels) {
  const std::pair<std::string_view, bool> cases[] = {
      {"+0000 2026-01-01 00:00:00 ERROR [1 0ms] x", true},
      {"+0000 2026-01-01 00:00:00 WARN x", true},
      {"+0000 2026-01-01 00:00:00 FATAL x", true},
      {"ERROR x", true},
      {"2026/01/01 00:00:00 [Error] x", true},
      {"2026/01/01 00:00:00 [Warning] x", true},
      {"time=1 level=error msg=x", true},
      {"panic: boom", true},
      {"+0000 2026-01-01 00:00:00 INFO [1 0ms] connection error from peer", false},
      {"2026/01/01 00:00:00 [Info] error later in the line", false},
      {"goroutine 1 [running]:", false},
      {"", false},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(is_core_warning_or_error(line), expected) << line;
}

}  // namespace
}  // namespace tovra::log
