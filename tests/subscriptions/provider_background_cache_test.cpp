// Writing a verified background into the cache: a failed step answers its
// text and leaves neither the target nor a temporary file behind.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>

#include "common/text/text.h"
#include "desktop/subscriptions/provider_background_fetch.h"
#include "platform/platform.h"
#include "tests/servers/test_images.h"
#include "tests/support/temp_dir.h"

namespace tovra::subscriptions {
namespace {

namespace fs = std::filesystem;

class BackgroundCacheWrite : public testing::Test {
 protected:
  BackgroundCacheWrite() {
    spec.enabled = true;
    spec.url = "https://sub.test/img";
    spec.sha256 = text::hex_lower(platform::sha256(image));
    spec.width = 4;
    spec.height = 3;
    spec.focalX = 0.5;
    spec.focalY = 0.5;
    spec.scrim = 0.5;
  }
  fs::path target() const { return folder / (spec.sha256 + ".png"); }
  std::size_t entries() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
    return n;
  }

  test::TempDir dir;
  fs::path folder = dir.path() / "provider-backgrounds";
  const std::string image = servers::test_images::png(4, 3);
  servers::ProviderBackgroundSpec spec;
};

TEST_F(BackgroundCacheWrite, PublishesOnceByRename) {
  auto written = write_background_cache(image, spec, folder);
  ASSERT_TRUE(written.has_value()) << written.error().message;
  EXPECT_EQ(*written, target());
  EXPECT_EQ(test::read_all(target()), image);
  EXPECT_EQ(entries(), 1u);  // no temporary file left
  // An image already in place is kept as it is.
  EXPECT_EQ(write_background_cache(image, spec, folder), Result<fs::path>(target()));
}

// The file size limit makes the write itself fail, even for root.
TEST_F(BackgroundCacheWrite, AFailedWriteAnswersItsTextNotThePath) {
  fs::create_directories(folder);
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  auto* old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit tiny = before;
  tiny.rlim_cur = 8;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
  const auto written = write_background_cache(image, spec, folder);
  setrlimit(RLIMIT_FSIZE, &before);
  signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(written.has_value()) << written->string();
  EXPECT_EQ(written.error().message, "provider background cache write failed");
  EXPECT_EQ(entries(), 0u);
}

// No descriptor left to open: the temporary file cannot be created, and
// that step answers its own text.
TEST_F(BackgroundCacheWrite, AFailedCreateAnswersItsText) {
  fs::create_directories(folder);
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit none = before;
  none.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  const auto written = write_background_cache(image, spec, folder);
  setrlimit(RLIMIT_NOFILE, &before);
  ASSERT_FALSE(written.has_value()) << written->string();
  EXPECT_EQ(written.error().message, "provider background temporary cache file could not be created");
  EXPECT_EQ(entries(), 0u);
}

TEST_F(BackgroundCacheWrite, AFailedRenameAnswersItsText) {
  // A folder in the target's place: the rename cannot replace it.
  fs::create_directories(target() / "occupied");
  const auto written = write_background_cache(image, spec, folder);
  ASSERT_FALSE(written.has_value()) << written->string();
  EXPECT_EQ(written.error().message, "provider background cache publish failed");
  EXPECT_EQ(entries(), 1u);  // the folder only
}

}  // namespace
}  // namespace tovra::subscriptions
