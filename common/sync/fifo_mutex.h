#pragma once
// A fair (first come, first served) mutex for the long-held locks that
// serialise whole operations, and a value guarded by an ordinary mutex that
// is only reachable through a short critical section.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

namespace tovra::sync {

class FifoMutex {
 public:
  void lock() {
    std::unique_lock<std::mutex> lk(m_);
    const std::uint64_t ticket = next_ticket_++;
    cv_.wait(lk, [&] { return serving_ == ticket; });
  }
  void unlock() {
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
    std::lock_guard<std::mutex> lk(m_);
    if (serving_ != next_ticket_) return false;
    ++next_ticket_;
    return true;
  }

 private:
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

  // Runs `f` with the value under the lock. `f` must not wait or block.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard<std::mutex> lk(m_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard<std::mutex> lk(m_);
    return std::forward<F>(f)(value_);
  }
  T copy() const {
    std::lock_guard<std::mutex> lk(m_);
    return value_;
  }

 private:
  mutable std::mutex m_;
  T value_{};
};

}  // namespace tovra::sync
