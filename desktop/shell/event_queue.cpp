/*
 * Passes pushed lines one at a time to a consumer on a separate thread; one mutex guards the
 * deque, both counters and the stop flag.
 */
#include "desktop/shell/event_queue.h"

#include <utility>

namespace tovra::shell {

EventQueue::EventQueue(Consumer consumer) : consumer_(std::move(consumer)), thread_([this] { run(); }) {}

EventQueue::~EventQueue() {
  {
    std::lock_guard<std::mutex> lk(m_);
    stopping_ = true;
  }
  work_cv_.notify_one();
  thread_.join();
}

void EventQueue::push(std::string line) {
  {
    std::lock_guard<std::mutex> lk(m_);
    lines_.push_back(std::move(line));
    ++pushed_;
  }
  work_cv_.notify_one();
}

void EventQueue::flush() {
  std::unique_lock<std::mutex> lk(m_);
  // Fixed at the call, so later pushes do not prolong the wait: with 5 pushed and 3 consumed, two
  // more lines end it.
  const std::uint64_t target = pushed_;
  done_cv_.wait(lk, [&] { return consumed_ >= target; });
}

void EventQueue::run() {
  std::unique_lock<std::mutex> lk(m_);
  while (true) {
    work_cv_.wait(lk, [&] { return stopping_ || !lines_.empty(); });
    if (lines_.empty()) return;  // stopping, all handed over
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    // Released so that push can go on while the consumer works. The line counts as consumed only
    // after the consumer returns, so a flush from inside the consumer would wait for itself.
    lk.unlock();
    consumer_(std::move(line));
    lk.lock();
    ++consumed_;
    done_cv_.notify_all();
  }
}

}  // namespace tovra::shell
