#include "common/sync/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::sync {
namespace {

// Upper bound for a wait that only a broken pool would reach; it turns a
// hang into a failure and measures nothing.
constexpr auto kHangGuard = std::chrono::seconds(30);

// Whether a task that waits for the one submitted after it sees it run.
bool blocked_task_saw_the_next_one(TaskPool& pool) {
  std::promise<void> second_ran;
  std::shared_future<void> second_ran_future = second_ran.get_future().share();
  std::atomic<bool> first_saw_second{false};
  pool.submit([&] { first_saw_second = second_ran_future.wait_for(kHangGuard) == std::future_status::ready; });
  pool.submit([&] { second_ran.set_value(); });
  pool.wait_idle();
  return first_saw_second;
}

TEST(TaskPool, BlockedTaskDoesNotHoldUpTheNextOne) {
  TaskPool pool;
  EXPECT_TRUE(blocked_task_saw_the_next_one(pool));
  EXPECT_EQ(pool.worker_count(), 2u);
}

TEST(TaskPool, IdleWorkersAreReused) {
  TaskPool pool;
  int runs = 0;
  for (int i = 0; i < 5; ++i) {
    pool.submit([&] { ++runs; });
    pool.wait_idle();
  }
  EXPECT_EQ(runs, 5);
  EXPECT_EQ(pool.worker_count(), 1u);
}

// A sweep as the probes run it: a coordinating task keeps `window` tasks in
// flight, submitting the next one as soon as one reports back (while that
// one's worker is still finishing). Once idle, only the spare workers are
// left, not one for every such overlap.
TEST(TaskPool, SweepLeavesNoCrowdOfIdleWorkers) {
  constexpr std::size_t kWindow = 10;
  constexpr int kTasks = 3000;
  TaskPool pool;
  std::mutex m;
  std::condition_variable reported;
  std::size_t flying = 0;
  std::atomic<int> runs{0};
  pool.submit([&] {
    for (int launched = 0; launched < kTasks; ++launched) {
      std::unique_lock lk(m);
      reported.wait(lk, [&] { return flying < kWindow; });
      ++flying;
      lk.unlock();
      pool.submit([&] {
        ++runs;
        {
          std::lock_guard lk2(m);
          --flying;
        }
        reported.notify_one();
      });
    }
  });
  pool.wait_idle();
  EXPECT_EQ(runs, kTasks);
  EXPECT_LE(pool.worker_count(), TaskPool::kSpareWorkers);
  // The workers that left are not missed: a blocked task still gets a worker
  // for the one behind it.
  EXPECT_TRUE(blocked_task_saw_the_next_one(pool));
}

TEST(TaskPool, WaitIdleCoversTasksSubmittedByTasks) {
  TaskPool pool;
  std::atomic<int> runs{0};
  pool.submit([&] {
    pool.submit([&] {
      pool.submit([&] { ++runs; });
      ++runs;
    });
    ++runs;
  });
  pool.wait_idle();
  EXPECT_EQ(runs, 3);
}

TEST(TaskPool, ThrowingTaskIsReportedAndLeavesThePoolWorking) {
  std::mutex m;
  std::vector<std::string> reported;
  TaskPool pool([&](std::string_view what) {
    std::lock_guard lk(m);
    reported.emplace_back(what);
  });
  std::atomic<int> runs{0};
  pool.submit([] { throw std::runtime_error("boom"); });
  pool.wait_idle();
  pool.submit([] { throw 42; });
  pool.wait_idle();
  pool.submit([&] { ++runs; });
  pool.wait_idle();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(reported, (std::vector<std::string>{"boom", "unknown exception"}));
}

TEST(TaskPool, DestructionFinishesQueuedTasks) {
  std::atomic<int> runs{0};
  {
    TaskPool pool;
    for (int i = 0; i < 20; ++i) pool.submit([&] { ++runs; });
  }
  EXPECT_EQ(runs, 20);
}

}  // namespace
}  // namespace tovra::sync
