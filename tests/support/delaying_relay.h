#pragma once
// A TCP relay on a loopback address that holds every new connection for a
// fixed delay before it connects onward and copies bytes both ways: a
// server "farther away" for latency tests. One thread per connection; all
// end when the relay goes. Linux only.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovra::test {

class DelayingRelay {
 public:
  // Listens on `listen`:`port` (0: any free port) and relays to
  // `target`:`target_port` after `delay`.
  DelayingRelay(const std::string& listen, std::uint16_t port, const std::string& target, std::uint16_t target_port,
                std::chrono::milliseconds delay);
  ~DelayingRelay();
  DelayingRelay(const DelayingRelay&) = delete;
  DelayingRelay& operator=(const DelayingRelay&) = delete;

  std::uint16_t port() const { return port_; }
  bool listening() const { return listen_fd_ >= 0; }

 private:
  void accept_loop();
  void relay(int client);

  const std::string target_;
  const std::uint16_t target_port_;
  const std::chrono::milliseconds delay_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex m_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace tovra::test
