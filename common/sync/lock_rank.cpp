#include "common/sync/lock_rank.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tovra::sync {

std::string HeldLocks::check(LockRank rank) const {
  if (rank.place == 0) return {};
  for (const LockRank& held : held_) {
    if (held.place >= rank.place) {
      return "lock order broken: " + std::string(rank.name) + " taken while holding " + std::string(held.name);
    }
  }
  return {};
}

void HeldLocks::taken(LockRank rank) {
  if (rank.place != 0) held_.push_back(rank);
}

void HeldLocks::released(LockRank rank) {
  if (rank.place == 0) return;
  auto latest = std::find_if(held_.rbegin(), held_.rend(), [&](const LockRank& h) { return h.place == rank.place; });
  if (latest != held_.rend()) held_.erase(std::next(latest).base());
}

#ifndef NDEBUG

namespace {
HeldLocks& this_thread_locks() {
  thread_local HeldLocks locks;
  return locks;
}
}  // namespace

void note_lock_taking(LockRank rank) {
  HeldLocks& locks = this_thread_locks();
  if (std::string complaint = locks.check(rank); !complaint.empty()) {
    std::fprintf(stderr, "%s\n", complaint.c_str());
    std::abort();
  }
  locks.taken(rank);
}

void note_lock_released(LockRank rank) { this_thread_locks().released(rank); }

#endif

}  // namespace tovra::sync
