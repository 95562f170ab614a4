#include "common/sync/stop_signal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace tovra::sync {
namespace {

using namespace std::chrono_literals;

TEST(StopSignal, SleepRunsItsCourseUntilTheSignalIsRaised) {
  StopSignal signal;
  EXPECT_FALSE(signal.stop_requested());
  EXPECT_TRUE(signal.sleep_for(1ms));

  // A sleep far longer than the test: only the signal can end it early.
  std::future<bool> sleeper = std::async(std::launch::async, [&] { return signal.sleep_for(1h); });
  std::this_thread::sleep_for(20ms);
  signal.request_stop();
  ASSERT_EQ(sleeper.wait_for(60s), std::future_status::ready) << "the raised signal did not wake the sleep";
  EXPECT_FALSE(sleeper.get());

  // Once raised it stays raised, and later sleeps do not start.
  EXPECT_TRUE(signal.stop_requested());
  EXPECT_TRUE(signal.flag().load());
  EXPECT_FALSE(signal.sleep_for(1h));
}

}  // namespace
}  // namespace tovra::sync
