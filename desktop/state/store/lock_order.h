#pragma once
// The application state's locks in the one order a thread may take them,
// outermost first. The three operation-long locks are fair FIFO mutexes; the
// history lock is held across its file's load and save; the data and
// fastest-cache locks are held only for short reads and writes, never across
// a wait, a file write or another lock of this list than a later one. The
// ping commands let go of fastest_lock before they wait for operation_lock,
// and a connect's automatic server choice measures inside operation_lock, so
// fastest_lock comes after it. Debug builds assert the order
// (common/sync/lock_rank.h).

#include "common/sync/lock_rank.h"

namespace tovra::state {

inline constexpr sync::LockRank kPingLockRank{1, "ping_lock"};
inline constexpr sync::LockRank kOperationLockRank{2, "operation_lock"};
inline constexpr sync::LockRank kFastestLockRank{3, "fastest_lock"};
inline constexpr sync::LockRank kHistoryLockRank{4, "history_lock"};
inline constexpr sync::LockRank kDataLockRank{5, "data"};
inline constexpr sync::LockRank kFastestCacheLockRank{6, "fastest_cache"};

}  // namespace tovra::state
