// The staged write of a generated configuration: the target changes only by
// the commit, and a failed write leaves nothing behind.

#include <gtest/gtest.h>

#include <filesystem>

#include "common/json/value.h"
#include "desktop/runtime/cores/staged_config.h"
#include "tests/support/temp_dir.h"

namespace tovra::runtime {
namespace {

json::Value config(int port) {
  json::Object o;
  o.set("port", json::Value(static_cast<unsigned>(port)));
  return json::Value(std::move(o));
}

TEST(StagedConfig, TheTargetChangesOnlyByTheCommit) {
  test::TempDir dir;
  const auto target = dir / "tovra-sing-box.json";
  test::write_all(target, "old");
  auto staged = write_staged_config(target, config(1));
  ASSERT_TRUE(staged) << staged.error().message;
  EXPECT_EQ(staged->staged, dir / "tovra-sing-box.next.json");
  EXPECT_EQ(test::read_all(staged->staged), "{\n  \"port\": 1\n}");
  EXPECT_EQ(test::read_all(target), "old");
  ASSERT_TRUE(commit_staged_config(*staged));
  EXPECT_EQ(test::read_all(target), "{\n  \"port\": 1\n}");
  EXPECT_FALSE(std::filesystem::exists(staged->staged));

  auto discarded = write_staged_config(target, config(2));
  ASSERT_TRUE(discarded);
  discard_staged_config(*discarded);
  EXPECT_FALSE(std::filesystem::exists(discarded->staged));
  EXPECT_EQ(test::read_all(target), "{\n  \"port\": 1\n}");
}

TEST(StagedConfig, AFailedWriteLeavesNeitherAStagedFileNorAChangedTarget) {
  test::TempDir dir;
  // The staged name is taken by a folder: the write cannot replace it.
  const auto target = dir / "tovra-xray.json";
  test::write_all(target, "old");
  std::filesystem::create_directories(dir / "tovra-xray.next.json" / "inside");
  auto staged = write_staged_config(target, config(3));
  ASSERT_FALSE(staged);
  EXPECT_EQ(test::read_all(target), "old");
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".pending")) << entry.path();
  }
}

}  // namespace
}  // namespace tovra::runtime
