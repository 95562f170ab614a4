#pragma once
// A fair (first come, first served) mutex for the long-held locks that
// serialise whole operations, and a value guarded by an ordinary mutex that
// is only reachable through a short critical section. Both may carry a place
// in the lock order (lock_rank.h), checked in debug builds.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

#include "common/sync/lock_rank.h"

namespace tovra::sync {

class FifoMutex {
 public:
  FifoMutex() = default;
  explicit FifoMutex(LockRank rank) : rank_(rank) {}

  void lock() {
    note_lock_taking(rank_);
    std::unique_lock<std::mutex> lk(m_);
    const std::uint64_t ticket = next_ticket_++;
    cv_.wait(lk, [&] { return serving_ == ticket; });
  }
  void unlock() {
    note_lock_released(rank_);
    {
      std::lock_guard<std::mutex> lk(m_);
      ++serving_;
    }
    cv_.notify_all();
  }
  // Holders and waiters at this moment (for tests and diagnostics).
  std::uint64_t contenders() {
    std::lock_guard<std::mutex> lk(m_);
    return next_ticket_ - serving_;
  }
  bool try_lock() {
    note_lock_taking(rank_);
    std::lock_guard<std::mutex> lk(m_);
    if (serving_ != next_ticket_) {
      note_lock_released(rank_);
      return false;
    }
    ++next_ticket_;
    return true;
  }

 private:
  const LockRank rank_;
  std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

using FifoGuard = std::unique_lock<FifoMutex>;

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  explicit Guarded(LockRank rank, T value = T{}) : rank_(rank), value_(std::move(value)) {}

  // Runs `f` with the value under the lock. `f` must not wait or block.
  template <class F>
  decltype(auto) with(F&& f) {
    const Hold hold(*this);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    const Hold hold(*this);
    return std::forward<F>(f)(value_);
  }
  T copy() const {
    const Hold hold(*this);
    return value_;
  }

 private:
  // The mutex and its place in the order, taken and let go together.
  class Hold {
   public:
    explicit Hold(const Guarded& g) : g_(g) {
      note_lock_taking(g_.rank_);
      g_.m_.lock();
    }
    ~Hold() {
      g_.m_.unlock();
      note_lock_released(g_.rank_);
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    const Guarded& g_;
  };

  const LockRank rank_;
  mutable std::mutex m_;
  T value_{};
};

}  // namespace tovra::sync
