#include "desktop/state/store/durable.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "common/text/path_text.h"
#include "platform/pending_file.h"
#include "tests/support/protect_env.h"
#include "tests/support/temp_dir.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace tovra::state {
namespace {

namespace fs = std::filesystem;

class Durable : public testing::Test {
 protected:
  test::TempDir dir;
  test::ScopedConfigHome config{dir / "config"};
};

using test::names_in;

bool looks_like_uuid_v4(const std::string& s) {
  static const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(s, form);
}

TEST_F(Durable, DeviceIdentifier) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // absent: no file
    std::optional<std::string> kept;     // the identifier when the file's own is used
  } cases[] = {
      {"missing", std::nullopt, std::nullopt},
      {"15 bytes and a line end", "123456789012345\n", std::nullopt},
      {"white space only", " \t\r\n", std::nullopt},
      {"not UTF-8", "\xff\xfe\xfd 0123456789abcdefgh", std::nullopt},
      {"16 bytes", "1234567890123456", "1234567890123456"},
      {"16 bytes in white space", " \t1234567890abcdef\r\n", "1234567890abcdef"},
      {"inner blanks count", " my device id 001 \n", "my device id 001"},
      // It goes into request headers: a line break would add a header.
      {"inner line break", "my-device-id-0001\nX-Other: 1", std::nullopt},
      {"inner carriage return", "my-device-id-0001\rmore", std::nullopt},
      {"control character", "my-device-id\x01-0001", std::nullopt},
      {"DEL", "my-device-id-0001\x7f", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / c.name / "device.hwid";
    fs::create_directories(path.parent_path());
    if (c.content) test::write_all(path, *c.content);

    auto id = load_or_create_hwid(path);
    ASSERT_TRUE(id) << id.error().message;
    if (c.kept) {
      EXPECT_EQ(*id, *c.kept);
      EXPECT_EQ(test::read_all(path), *c.content);  // not rewritten
    } else {
      EXPECT_EQ(id->size(), 36u);
      EXPECT_TRUE(looks_like_uuid_v4(*id)) << *id;
      EXPECT_EQ(test::read_all(path), *id);  // no line end
      auto again = load_or_create_hwid(path);
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, *id);
    }
    EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"device.hwid"});
    EXPECT_EQ(unusable_hwid_reason(path), std::nullopt);
  }
}

TEST_F(Durable, AnUnusableDeviceIdentifierSaysWhyAndIsReplaced) {
  const fs::path bad = dir / "bad" / "device.hwid";
  test::write_all(bad, "my-device-id-0001\nX-Other: 1");
  EXPECT_EQ(unusable_hwid_reason(bad), "it holds line breaks or control characters");

  // A link is never followed: neither its target's text is used nor the
  // target is overwritten; the link itself gives way to a plain file.
  const fs::path target = dir / "elsewhere";
  test::write_all(target, "someone-elses-identifier-01");
  const fs::path linked = dir / "linked" / "device.hwid";
  fs::create_directories(linked.parent_path());
  std::error_code ec;
  fs::create_symlink(target, linked, ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  EXPECT_EQ(unusable_hwid_reason(linked), "it is a symbolic link");
  auto id = load_or_create_hwid(linked);
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_TRUE(looks_like_uuid_v4(*id)) << *id;
  EXPECT_FALSE(fs::is_symlink(linked));
  EXPECT_EQ(test::read_all(linked), *id);
  EXPECT_EQ(test::read_all(target), "someone-elses-identifier-01");
  EXPECT_EQ(unusable_hwid_reason(linked), std::nullopt);
}

// A state file is read only as a regular file in its own place: a link at
// its name, to a file or to nothing, is refused by a text that says so and
// its target is never opened.
TEST_F(Durable, AStateFileIsNeverReadThroughALink) {
  const fs::path target = dir / "elsewhere.json";
  test::write_all(target, "{\"secret\": 1}");
  const fs::path plain = dir / "data" / "settings.json";
  test::write_all(plain, "{\"theme\": \"frost\"}");
  const Result<std::string> own = read_state_file(plain);
  ASSERT_TRUE(own) << own.error().message;
  EXPECT_EQ(*own, "{\"theme\": \"frost\"}");

  for (const fs::path& to : {target, dir / "missing.json"}) {
    SCOPED_TRACE(to.string());
    const fs::path linked = dir / "data" / "servers.json";
    fs::remove(linked);
    std::error_code ec;
    fs::create_symlink(to, linked, ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    const Result<std::string> read = read_state_file(linked);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "it is a symbolic link");
  }
  EXPECT_FALSE(read_state_file(dir / "data" / "absent.json"));
#ifndef _WIN32
  // A FIFO planted at the name is refused at once, not waited on.
  const fs::path fifo = dir / "data" / "subscription.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const Result<std::string> read = read_state_file(fifo);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "not a regular file");
#endif
}

TEST_F(Durable, ADeviceIdentifierThatCannotBeStoredIsTheWritersError) {
  test::write_all(dir / "not-a-folder", "x");
  const fs::path path = dir / "not-a-folder" / "device.hwid";
  auto id = load_or_create_hwid(path);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message, platform::write_file_atomically(path, "x").error().message);
}

#ifndef _WIN32
// An export whose folder cannot even be looked at (a file stands where a
// folder on its way should be) says which folder, with the system's text.
TEST_F(Durable, AnExportFolderThatCannotBeCheckedForALinkIsNamedInItsFrame) {
  test::write_all(dir / "not-a-folder", "x");
  const fs::path folder = dir / "not-a-folder" / "exports";
  const Status written = write_export_file(folder / "servers.json", "[]");
  ASSERT_FALSE(written);
  const std::string frame = "the folder " + text::shown_path(folder) + " could not be checked for a link: ";
  EXPECT_TRUE(written.error().message.starts_with(frame)) << written.error().message;
  EXPECT_GT(written.error().message.size(), frame.size()) << "the system's text is missing";
  EXPECT_EQ(test::read_all(dir / "not-a-folder"), "x");
}
#endif

TEST(DurableClock, FiletimeToUnixMilliseconds) {
  constexpr std::int64_t epoch = 116444736000000000;  // 1970-01-01 in 100 ns since 1601
  EXPECT_EQ(unix_ms_from_filetime(0), 0u);
  EXPECT_EQ(unix_ms_from_filetime(-1), 0u);
  EXPECT_EQ(unix_ms_from_filetime(epoch - 1), 0u);
  EXPECT_EQ(unix_ms_from_filetime(epoch), 0u);
  EXPECT_EQ(unix_ms_from_filetime(epoch + 9999), 0u);
  EXPECT_EQ(unix_ms_from_filetime(epoch + 10000), 1u);
  // 2024-01-01 00:00:00.123 UTC and 0.9999 ms more, which does not round up.
  EXPECT_EQ(unix_ms_from_filetime(epoch + 1704067200123LL * 10000 + 9999), 1704067200123u);
  EXPECT_EQ(unix_ms_from_filetime(INT64_MAX), static_cast<std::uint64_t>((INT64_MAX - epoch) / 10000));
}

TEST(DurableClock, NowIsTheSystemTime) {
  using namespace std::chrono;
  const auto ms = [] {
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
  };
  const std::uint64_t before = ms();
  const std::uint64_t now = now_unix_ms();
  const std::uint64_t after = ms();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace tovra::state
