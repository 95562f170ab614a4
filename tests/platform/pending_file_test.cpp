// The one durable writer: a whole new content or none, no temporary file
// left behind, the temporary file's name and the clean-up of those a killed
// process left.

#include "platform/pending_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "common/text/path_text.h"
#include "common/text/text.h"
#include "tests/support/protect_env.h"
#include "tests/support/temp_dir.h"

namespace tovra::platform {
namespace {

namespace fs = std::filesystem;

using test::names_in;

class DurableWrite : public testing::Test {
 protected:
  test::TempDir dir;
  test::ScopedConfigHome config{dir / "config"};
};

bool looks_like_uuid_v4(const std::string& s) {
  static const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(s, form);
}

TEST_F(DurableWrite, CreatesMissingFoldersAndReplacesTheWholeContent) {
  const fs::path target = dir / "a" / "b" / "c" / "settings.json";
  ASSERT_TRUE(write_file_atomically(target, std::string(4096, 'x')));
  EXPECT_EQ(test::read_all(target), std::string(4096, 'x'));

  // A shorter content leaves nothing of the longer one behind.
  ASSERT_TRUE(write_file_atomically(target, "{}"));
  EXPECT_EQ(test::read_all(target), "{}");
  ASSERT_TRUE(write_file_atomically(target, ""));
  EXPECT_EQ(test::read_all(target), "");
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"settings.json"});
}

TEST_F(DurableWrite, AFailedReplaceKeepsTheTargetAndLeavesNoTemporaryFile) {
  // A non-empty folder cannot be replaced by a file, whoever runs the test.
  const fs::path target = dir / "data" / "servers.json";
  test::write_all(target / "inside.txt", "old content");

  auto written = write_file_atomically(target, "new content");
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().message.starts_with("failed to atomically replace persistent file: "))
      << written.error().message;
  EXPECT_TRUE(std::regex_search(written.error().message, std::regex(R"( \(os error \d+\)$)")))
      << written.error().message;
  EXPECT_EQ(test::read_all(target / "inside.txt"), "old content");
  EXPECT_EQ(names_in(dir / "data"), std::vector<std::string>{"servers.json"});
}

TEST_F(DurableWrite, AParentThatCannotBeCreatedGivesTheSystemsTextInsideItsFrame) {
  test::write_all(dir / "blocker", "a file, not a folder");
  const fs::path parent = dir / "blocker" / "sub";
  auto written = write_file_atomically(parent / "settings.json", "{}");
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().message.starts_with("the folder " + text::shown_path(parent) + " could not be created: "))
      << written.error().message;
  EXPECT_TRUE(std::regex_search(written.error().message, std::regex(R"(: [^:]+ \(os error \d+\)$)")))
      << written.error().message;
  EXPECT_EQ(test::read_all(dir / "blocker"), "a file, not a folder");
}

TEST_F(DurableWrite, APathWithoutParentIsRefused) {
  for (const fs::path& p : {fs::path(), fs::path("/")}) {
    SCOPED_TRACE(p.string());
    auto written = write_file_atomically(p, "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "persistent file has no parent directory");
  }
}

TEST_F(DurableWrite, ABareFileNameIsWrittenInTheCurrentFolder) {
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  auto written = write_file_atomically("bare.json", "[1]");
  fs::current_path(before);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(test::read_all(dir / "bare.json"), "[1]");
  for (const std::string& name : names_in(dir.path())) EXPECT_FALSE(name.ends_with(".pending")) << name;
}

TEST_F(DurableWrite, TemporaryFileName) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_EQ(pending_path_for(dir / "settings.json", uuid),
            dir / ".settings.json.0f8fad5b-d9cb-469f-a165-70867728950e.pending");
  EXPECT_EQ(pending_path_for(dir / "folder" / "", uuid),
            dir / "folder" / ".tovra-data.0f8fad5b-d9cb-469f-a165-70867728950e.pending");
  // Bytes that are no Unicode; where paths are Unicode anyway the case does not arise.
  const fs::path bad = dir / "bad\xff.json";
  const std::u8string bad_name = bad.filename().u8string();
  if (!text::is_valid_utf8(std::string(bad_name.begin(), bad_name.end()))) {
    EXPECT_EQ(pending_path_for(bad, uuid), dir / ".tovra-data.0f8fad5b-d9cb-469f-a165-70867728950e.pending");
  }

  auto a = new_uuid_v4();
  auto b = new_uuid_v4();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(looks_like_uuid_v4(*a)) << *a;
  EXPECT_NE(*a, *b);
}

TEST_F(DurableWrite, LeftoversOfUnfinishedWritesAreRemovedAndNothingElse) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::vector<std::string> leftovers = {
      pending_path_for(dir / "settings.json", uuid).filename().string(),
      pending_path_for(dir / "tovra-backup.json", "6ba7b810-9dad-41d1-80b4-00c04fd430c8").filename().string(),
  };
  const std::vector<std::string> others = {
      "settings.json", ".settings.json.pending", "notes.0f8fad5b-d9cb-469f-a165-70867728950e.pending",
      ".settings.json.0f8fad5b-d9cb-469f-a165-70867728950.pending", ".x." + uuid + ".pending.bak"};
  for (const auto& n : leftovers) test::write_all(dir / n, "half");
  for (const auto& n : others) test::write_all(dir / n, "keep");
  fs::create_directories(dir / "config");  // the fixture's own folder stays too

  EXPECT_EQ(remove_pending_leftovers(dir.path()), leftovers.size());
  std::vector<std::string> expected = others;
  expected.push_back("config");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir.path()), expected);
  EXPECT_EQ(remove_pending_leftovers(dir / "missing-folder"), 0u);
}

}  // namespace
}  // namespace tovra::platform
