/*
 * Checks that a named lock has one holder at a time, within this process and across processes, and
 * that it is free again after release or after its holder dies. The fixture gives each test its
 * own lock name; take() tries the lock here, while probe() has a child process try it and report
 * through a result file. A refused attempt is a success holding a null pointer, whereas an invalid
 * name is an error.
 */
#include "platform/single_instance.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text/text.h"
#include "platform/platform.h"
#include "tests/platform/test_os.h"
#include "tests/support/temp_dir.h"

namespace tovra::platform {
namespace {

// A name per test run, so that parallel runs and leftovers never meet.
std::string fresh_lock_name() {
  // Eight random bytes become 16 hex digits, so the name has 30 characters, within the limit of
  // 100 tested below.
  std::uint8_t bytes[8];
  EXPECT_TRUE(random_bytes(bytes));
  return "TovraTestLock-" + text::hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

class SingleInstanceLockTest : public ::testing::Test {
 protected:
  // What the probe process saw when it tried the lock.
  std::string probe(const std::string& mode) {
    // The counter gives each probe its own file, so a second probe in a test cannot be answered by
    // the first one's result.
    const auto result = dir_.path() / ("probe-" + std::to_string(++probes_) + ".txt");
    const int code = test::run_and_wait(test::sibling_program("platform_probe"), {mode, name_, result.string()});
    EXPECT_EQ(code, 0) << "probe " << mode << " did not run";
    return test::read_all(result);
  }

  std::unique_ptr<SingleInstanceLock> take() {
    auto lock = try_single_instance_lock(name_);
    EXPECT_TRUE(lock) << lock.error().message;
    // An error also ends as null, but the expectation above has already failed the test by then.
    return lock ? std::move(*lock) : nullptr;
  }

  test::TempDir dir_;
  std::string name_ = fresh_lock_name();
  int probes_ = 0;
};

TEST_F(SingleInstanceLockTest, SecondTakerInThisProcessIsRefusedUntilRelease) {
  auto first = take();
  ASSERT_NE(first, nullptr);
  // A lock that belongs to the process as a whole, like a POSIX record lock, would wrongly let
  // this second attempt through.
  EXPECT_EQ(take(), nullptr);
  EXPECT_EQ(take(), nullptr) << "a refused attempt must not disturb the holder";
  first.reset();
  EXPECT_NE(take(), nullptr);
}

TEST_F(SingleInstanceLockTest, ExclusiveAcrossProcesses) {
  auto held = take();
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(probe("lock"), "held");
  held.reset();
  EXPECT_EQ(probe("lock"), "acquired");
  // The probe released it when it exited.
  EXPECT_NE(take(), nullptr);
}

TEST_F(SingleInstanceLockTest, LockOfAProcessThatDiedIsFree) {
  // The probe takes it and exits without running destructors: the OS has to
  // drop the lock with the process.
  EXPECT_EQ(probe("lock-and-die"), "acquired");
  EXPECT_NE(take(), nullptr);
}

TEST_F(SingleInstanceLockTest, DifferentNamesDoNotCollide) {
  auto first = take();
  ASSERT_NE(first, nullptr);
  auto other = try_single_instance_lock(fresh_lock_name());
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_NE(*other, nullptr);
}

TEST(SingleInstanceLockNames, InvalidNamesAreErrors) {
  for (const std::string& name :
       std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "Local\\x", "with space", std::string(101, 'a')}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(is_valid_lock_name(name));
    const auto lock = try_single_instance_lock(name);
    ASSERT_FALSE(lock);
    EXPECT_NE(lock.error().message.find("not a valid lock name"), std::string::npos);
  }
  EXPECT_TRUE(is_valid_lock_name(kSingleInstanceLockName));
  EXPECT_TRUE(is_valid_lock_name(std::string(100, 'a')));
}

}  // namespace
}  // namespace tovra::platform
