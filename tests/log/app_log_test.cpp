#include "desktop/log/app_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tovra::log {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kEpoch = 116444736000000000;

// A fresh logs folder per test, removed afterwards.
class AppLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    do {
      dir_ = fs::temp_directory_path() / ("tovra-app-log-" + std::to_string(random()));
    } while (!fs::create_directory(dir_));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path log_file() const { return dir_ / "tovra.log"; }
  std::string log_text() const {
    std::ifstream in(log_file(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(log_text());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path dir_;
};

// "<digits>.<3 digits>" with no leading zero (except "0.xxx").
bool is_timestamp(std::string_view s) {
  const std::size_t dot = s.find('.');
  if (dot == std::string_view::npos || dot == 0 || s.size() - dot != 4) return false;
  if (s[0] == '0' && dot != 1) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i != dot && (s[i] < '0' || s[i] > '9')) return false;
  }
  return true;
}

// The message part of one log line, after checking the time stamp before it.
std::string message_of(const std::string& line) {
  const std::size_t blank = line.find(' ');
  EXPECT_NE(blank, std::string::npos) << line;
  if (blank == std::string::npos) return {};
  EXPECT_TRUE(is_timestamp(line.substr(0, blank))) << line;
  return line.substr(blank + 1);
}

TEST(FormatLogTimestamp, FromFiletime) {
  const struct {
    std::int64_t filetime;
    std::string_view expected;
  } cases[] = {
      {kEpoch, "0.000"},
      {kEpoch - 1, "0.000"},
      {0, "0.000"},
      {std::numeric_limits<std::int64_t>::min(), "0.000"},
      {kEpoch + 9999, "0.000"},
      {kEpoch + 10000, "0.001"},
      {kEpoch + 9999999, "0.999"},
      {kEpoch + 10000000, "1.000"},
      {kEpoch + 17180000000450000, "1718000000.045"},
      {kEpoch + 17180000009999999, "1718000000.999"},
      {std::numeric_limits<std::int64_t>::max(), "910692730085.477"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filetime);
    EXPECT_EQ(format_log_timestamp_from_filetime(c.filetime), c.expected);
  }
}

TEST(FormatLogTimestamp, FollowsTheSystemClock) {
  const std::string stamp = format_log_timestamp();
  ASSERT_TRUE(is_timestamp(stamp)) << stamp;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const long long seconds = std::stoll(stamp.substr(0, stamp.find('.')));
  EXPECT_LE(std::llabs(seconds - now), 3600) << stamp;
}

TEST_F(AppLogTest, AppendsOneRedactedLinePerCall) {
  {
    std::ofstream(log_file(), std::ios::binary) << "earlier line\n";
  }
  append_app_log(dir_, "");
  append_app_log(dir_, "first\tline\nsecond  line\r\n\tthird password=hunter2");
  append_log_line(dir_, "fetch https://sub.example/abc?token=1 uuid = 0123");

  const std::string text = log_text();
  ASSERT_TRUE(text.ends_with('\n'));
  EXPECT_EQ(text.find('\r'), std::string::npos);
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "earlier line");
  EXPECT_EQ(message_of(lines[1]), "");
  EXPECT_TRUE(lines[1].ends_with(' '));
  EXPECT_EQ(message_of(lines[2]), "first line second line third password=[redacted]");
  EXPECT_EQ(message_of(lines[3]), "fetch https://sub.example/[redacted] uuid=[redacted]");
}

// What a provider's header may carry reaches the log as visible escapes:
// nothing that a terminal or viewer would act on, or that turns text around.
TEST_F(AppLogTest, ControlAndBidiCharactersAreWrittenEscaped) {
  struct Case {
    const char* name;
    std::string text;
    std::string logged;
  };
  const Case cases[] = {
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"ESC sequence", "title \x1b[31mred", "title \\x1b[31mred"},
      {"BEL and DEL", "x\x07y\x7fz", "x\\x07y\\x7fz"},
      {"C1 control", "a\xc2\x9b" "b", "a\\u009bb"},
      {"right-to-left override", "abc\xe2\x80\xaegpj.exe", "abc\\u202egpj.exe"},
      {"isolate", "\xe2\x81\xa6x\xe2\x81\xa9", "\\u2066x\\u2069"},
      {"line separator, white space to the redaction", "one\xe2\x80\xa8two", "one two"},
      {"text kept as it is", "Caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80", "Caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log_file());
    append_app_log(dir_, c.text);
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(message_of(lines[0]), c.logged);
  }
}

TEST_F(AppLogTest, BothEntryPointsWriteTheSameLine) {
  const std::string message = "state changed to connected via vless://id@edge.example:443?x=1";
  append_app_log(dir_, message);
  append_log_line(dir_, message);
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(message_of(lines[0]), "state changed to connected via vless://edge.example:443/[redacted]");
  EXPECT_EQ(message_of(lines[0]), message_of(lines[1]));
}

TEST_F(AppLogTest, FailureToOpenIsIgnored) {
  // The logs folder is missing: nothing is created, nothing is reported.
  const fs::path missing = dir_ / "missing";
  append_app_log(missing, "lost line");
  EXPECT_FALSE(fs::exists(missing));

  // tovra.log is a folder, so it cannot be opened as a file.
  fs::create_directory(log_file());
  append_log_line(dir_, "lost line");
  EXPECT_TRUE(fs::is_directory(log_file()));
}

// However much is logged, the log and its one rotated file stay bounded, and
// the newest lines are in tovra.log.
TEST_F(AppLogTest, StaysUnderItsBoundByRotation) {
  const std::string filler(8000, 'y');
  const std::size_t lines_written = 3 * kAppLogRotateBytes / filler.size();
  for (std::size_t i = 0; i < lines_written; ++i) append_app_log(dir_, "n" + std::to_string(i) + " " + filler);
  // One message far longer than a line may be.
  append_app_log(dir_, "huge " + std::string(1 << 20, 'z'));

  const fs::path rotated = dir_ / kAppLogRotatedName;
  ASSERT_TRUE(fs::exists(rotated));
  EXPECT_LE(fs::file_size(log_file()), kAppLogRotateBytes);
  EXPECT_LE(fs::file_size(rotated), kAppLogRotateBytes);
  const auto lines = log_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(message_of(lines[lines.size() - 2]).starts_with("n" + std::to_string(lines_written - 1) + " "));
  const std::string& last = lines.back();
  EXPECT_EQ(last.size() + 1, kAppLogLineBytes);
  EXPECT_TRUE(message_of(last).starts_with("huge zzz"));
  EXPECT_TRUE(last.ends_with("\u2026")) << last.substr(last.size() - 10);
}

TEST_F(AppLogTest, ConcurrentWritersNeverInterleaveWithinALine) {
  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 50;
  // Longer than any stream or stdio buffer, so a split write would show.
  const std::string filler(9000, 'x');
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kLinesPerThread; ++i) {
          append_app_log(dir_, "w" + std::to_string(t) + "-" + std::to_string(i) + " " + filler);
        }
      });
    }
  }
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLinesPerThread));
  std::set<std::string> seen;
  for (const auto& line : lines) {
    const std::string message = message_of(line);
    const std::size_t blank = message.find(' ');
    ASSERT_NE(blank, std::string::npos);
    EXPECT_EQ(message.substr(blank + 1), filler);
    seen.insert(message.substr(0, blank));
  }
  EXPECT_EQ(seen.size(), lines.size());
}

}  // namespace
}  // namespace tovra::log
