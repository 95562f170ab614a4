#pragma once
// The far end of every end-to-end request: a small HTTP server on a loopback
// address that answers every request with one fixed body and remembers, per
// request, the path and the address the connection came from (which tells
// whether the request left through the test server's exit).

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/unique_fd.h"

namespace tovra::test::e2e {

struct SeenRequest {
  std::string path;  // the request target as sent
  std::string peer;  // the connection's source address
};

class HttpTarget {
 public:
  // Listens on address:(a free port) and serves on a thread of its own.
  HttpTarget(std::string address, std::string body);
  ~HttpTarget();
  HttpTarget(const HttpTarget&) = delete;
  HttpTarget& operator=(const HttpTarget&) = delete;

  bool listening() const { return listen_fd_.valid(); }
  const std::string& address() const { return address_; }
  std::uint16_t port() const { return port_; }
  const std::string& body() const { return body_; }
  // "http://address:port" followed by `path`.
  std::string url(const std::string& path) const;
  std::vector<SeenRequest> requests() const;

 private:
  void serve();
  void answer(int fd, const std::string& peer);

  std::string address_;
  std::string body_;
  platform::UniqueFd listen_fd_;
  platform::UniqueFd stop_fd_;  // eventfd that ends serve()
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> requests_;
  std::thread thread_;
};

}  // namespace tovra::test::e2e
