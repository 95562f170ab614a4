#pragma once
// A gate that work can be held at: open unless closed, and every wait ends
// as soon as it is opened again. The start-up work that must run before any
// command (the left-over cores ended, their files removed) closes it while
// it runs beside the window's first page load.

#include <condition_variable>
#include <mutex>

namespace tovra::sync {

class Gate {
 public:
  void close() {
    std::lock_guard lk(m_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard lk(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Returns at once while open; otherwise when it is opened.
  void wait() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [this] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = true;
};

}  // namespace tovra::sync
