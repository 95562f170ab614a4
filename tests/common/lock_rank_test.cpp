/*
 * Feeds scripted takes and releases to HeldLocks and compares the complaint check() returns, then
 * shows that the real lock types enforce the same order. The first two tests touch only the
 * bookkeeping, where check() reports and taken() records as separate calls. The last test goes
 * through FifoGuard and Guarded; its body depends on NDEBUG, because the assertion is compiled
 * only without it.
 */
#include "common/sync/lock_rank.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/sync/fifo_mutex.h"

namespace tovra::sync {
namespace {

// A higher number must be taken later: 1 then 3 passes, 2 then 1 is refused, and an equal number
// is refused too.
constexpr LockRank kOuter{1, "outer"};
constexpr LockRank kMiddle{2, "middle"};
constexpr LockRank kInner{3, "inner"};
constexpr LockRank kUnranked{};

TEST(HeldLocks, OnlyALaterPlaceMayBeTakenWhileHolding) {
  struct Step {
    bool take;
    LockRank rank;
    std::string complaint;  // for a take: what check() says first
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"in order", {{true, kOuter, ""}, {true, kMiddle, ""}, {true, kInner, ""}}},
      {"a skipped place", {{true, kOuter, ""}, {true, kInner, ""}}},
      {"backwards",
       {{true, kMiddle, ""}, {true, kOuter, "lock order broken: outer taken while holding middle"}}},
      {"the same lock twice", {{true, kInner, ""}, {true, kInner, "lock order broken: inner taken while holding inner"}}},
      {"an earlier lock held under a released later one",
       {{true, kOuter, ""}, {true, kInner, ""}, {false, kInner, ""}, {true, kMiddle, ""}}},
      {"released out of order",
       {{true, kOuter, ""},
        {true, kMiddle, ""},
        {false, kOuter, ""},
        {true, kOuter, "lock order broken: outer taken while holding middle"}}},
      {"unranked locks are outside the order", {{true, kInner, ""}, {true, kUnranked, ""}, {false, kUnranked, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeldLocks held;
    for (const Step& step : c.steps) {
      if (step.take) {
        EXPECT_EQ(held.check(step.rank), step.complaint) << step.rank.name;
        // Recorded even after a complaint, and after check(), since a rank already recorded would
        // complain about itself.
        held.taken(step.rank);
      } else {
        held.released(step.rank);
      }
    }
  }
}

TEST(HeldLocks, ReleasingEverythingLeavesNothingHeld) {
  HeldLocks held;
  held.taken(kOuter);
  held.taken(kInner);
  // Released before the inner one: releases need not mirror the order of taking.
  held.released(kOuter);
  held.released(kInner);
  held.released(kMiddle);  // never taken: nothing happens
  EXPECT_TRUE(held.empty());
  EXPECT_EQ(held.check(kOuter), "");
}

#ifndef NDEBUG
TEST(LockRankDeathTest, TheStateLocksAssertTheirOrderInDebugBuilds) {
  FifoMutex operation{kMiddle};
  Guarded<int> data(kInner, 0);
  // In order, then again after both were let go: no complaint.
  {
    const FifoGuard held(operation);
    data.with([](int& v) { ++v; });
  }
  data.with([](int& v) { ++v; });
  EXPECT_EQ(data.copy(), 2);
  // The callback runs while data holds rank 3, so taking rank 2 inside it must abort. EXPECT_DEATH
  // runs this in a child process, leaving the parent's locks untouched.
  EXPECT_DEATH(data.with([&](int&) { const FifoGuard late(operation); }),
               "lock order broken: middle taken while holding inner");
}
#else
TEST(LockRankDeathTest, TheStateLocksAssertTheirOrderInDebugBuilds) {
  GTEST_SKIP() << "the check is compiled only without NDEBUG";
}
#endif

}  // namespace
}  // namespace tovra::sync
