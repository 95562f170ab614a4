#pragma once
// Lines handed from any thread to one consumer on the queue's own thread, in
// the order they were pushed. Pushing never waits for the consumer (a slow
// reader of the output holds up only the queue's thread).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tovra::shell {

class EventQueue {
 public:
  using Consumer = std::function<void(std::string line)>;

  explicit EventQueue(Consumer consumer);
  // Hands over every line pushed before, then stops the thread.
  ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  void push(std::string line);
  // Returns once every line pushed before the call has been consumed.
  void flush();

 private:
  void run();

  const Consumer consumer_;
  std::mutex m_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<std::string> lines_;
  std::uint64_t pushed_ = 0;
  std::uint64_t consumed_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tovra::shell
