// Generated configurations hold credentials: the staged file is the owner's
// alone whatever the umask.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/json/value.h"
#include "desktop/runtime/cores/staged_config.h"
#include "tests/support/temp_dir.h"

namespace tovra::runtime {
namespace {

TEST(StagedConfigPosix, TheStagedFileIsOwnerOnly) {
  test::TempDir dir;
  const mode_t old = ::umask(0);
  auto staged = write_staged_config(dir / "tovra-sing-box.json", json::Value(json::Object{}));
  ::umask(old);
  ASSERT_TRUE(staged);
  struct stat st {};
  ASSERT_EQ(::stat(staged->staged.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace tovra::runtime
