#include "desktop/shell/event_queue.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovra::shell {
namespace {

TEST(EventQueue, PushNeverWaitsForTheConsumerAndOrderIsKept) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex m;
  std::vector<std::string> consumed;
  std::thread::id consumer_thread;
  {
    EventQueue queue([&](std::string line) {
      released.wait();  // a reader that does not read
      std::lock_guard lk(m);
      consumer_thread = std::this_thread::get_id();
      consumed.push_back(std::move(line));
    });
    // Every push returns while the consumer is stuck on the first line.
    for (int i = 0; i < 100; ++i) queue.push(std::to_string(i));
    release.set_value();
    queue.flush();
    {
      std::lock_guard lk(m);
      ASSERT_EQ(consumed.size(), 100u);
      for (int i = 0; i < 100; ++i) EXPECT_EQ(consumed[i], std::to_string(i));
      EXPECT_NE(consumer_thread, std::this_thread::get_id());
    }
    queue.push("last");
  }
  // Destruction hands over what was still queued.
  EXPECT_EQ(consumed.back(), "last");
}

}  // namespace
}  // namespace tovra::shell
