#pragma once
// The lock-order check: each ranked lock has a place in one written order,
// and a thread may take a lock only while it holds none of the same or a
// later place. Debug builds assert it on every lock; release builds keep no
// record at all.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::sync {

// A lock's place in the order (1 is taken first); 0: not in the order.
struct LockRank {
  unsigned place = 0;
  std::string_view name;
};

// The ranks one thread holds, in the order it took them.
class HeldLocks {
 public:
  // The complaint when taking `rank` now breaks the order, else empty.
  std::string check(LockRank rank) const;
  void taken(LockRank rank);
  // Lets go of the latest hold of `rank` (locks need not go in reverse order).
  void released(LockRank rank);
  bool empty() const { return held_.empty(); }

 private:
  std::vector<LockRank> held_;
};

#ifdef NDEBUG
inline void note_lock_taking(LockRank) {}
inline void note_lock_released(LockRank) {}
#else
// Checks `rank` against the calling thread's held locks and aborts with the
// complaint when it breaks the order, then records it as held.
void note_lock_taking(LockRank rank);
void note_lock_released(LockRank rank);
#endif

// An ordinary mutex with a place in the order (for use with std::lock_guard).
class RankedMutex {
 public:
  explicit RankedMutex(LockRank rank) : rank_(rank) {}
  void lock() {
    note_lock_taking(rank_);
    m_.lock();
  }
  void unlock() {
    m_.unlock();
    note_lock_released(rank_);
  }

 private:
  const LockRank rank_;
  std::mutex m_;
};

}  // namespace tovra::sync
