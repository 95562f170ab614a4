/*
 * Checks that no operation starts once shutdown has begun. command_guard turns the flag into an
 * error, and begin_operation takes the state's lock first and asks afterwards. contenders() counts
 * the holder and those waiting, so 0 means the lock is free.
 */
#include "desktop/state/store/operation_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

namespace tovra::state {
namespace {

TEST(CommandGuard, FailsOnceShutdownHasStarted) {
  std::atomic<bool> shutdown_started{false};
  EXPECT_TRUE(command_guard(shutdown_started).has_value());

  bool expected = false;
  // The exchange succeeds only if the flag is still false, so it also shows that the first call
  // left it alone.
  ASSERT_TRUE(shutdown_started.compare_exchange_strong(expected, true));
  const Status guarded = command_guard(shutdown_started);
  ASSERT_FALSE(guarded.has_value());
  EXPECT_EQ(guarded.error().message, "application shutdown is already in progress");
  EXPECT_EQ(guarded.error().message.size(), 43u);
}

TEST(BeginOperation, TheGuardHoldsTheLockAndARefusalLeavesItFree) {
  TovraAppState state(AppPaths::under("unused"));
  {
    auto operation = begin_operation(state);
    ASSERT_TRUE(operation);
    EXPECT_TRUE(operation->owns_lock());
    EXPECT_EQ(state.operation_lock.contenders(), 1u);
  }
  EXPECT_EQ(state.operation_lock.contenders(), 0u);

  state.shutdown_started = true;
  auto refused = begin_operation(state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kShutdownInProgress);
  EXPECT_EQ(state.operation_lock.contenders(), 0u);
}

TEST(BeginOperation, WaitsForTheHolderAndThenSeesAShutdownBegunMeanwhile) {
  TovraAppState state(AppPaths::under("unused"));
  std::optional<sync::FifoGuard> busy;
  busy.emplace(state.operation_lock);
  // A deferred task would never become ready, and the loop below would spin forever.
  auto pending = std::async(std::launch::async, [&] { return begin_operation(state).has_value(); });
  // Until the call waits behind this holder (or has ended without the lock).
  while (state.operation_lock.contenders() < 2 &&
         pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    std::this_thread::yield();
  }
  ASSERT_EQ(state.operation_lock.contenders(), 2u);
  // Set while the call waits: the guard runs after the lock is taken.
  state.shutdown_started = true;
  // The waiting call can finish only after this release, so it has to come before pending.get().
  busy.reset();
  EXPECT_FALSE(pending.get());
  EXPECT_EQ(state.operation_lock.contenders(), 0u);
}

}  // namespace
}  // namespace tovra::state
