#include "tests/coreconfig/e2e/http_target.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace tovra::test::e2e {
namespace {

constexpr std::size_t kMaxRequestHead = 16 * 1024;

// The path of the request line; an absolute-form target ("http://host/p",
// which a server must accept too) is reduced to its path.
std::string request_path(const std::string& head) {
  const std::size_t first = head.find(' ');
  if (first == std::string::npos) return {};
  const std::size_t second = head.find(' ', first + 1);
  std::string target = head.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  if (target.starts_with("http://")) {
    const std::size_t slash = target.find('/', 7);
    target = slash == std::string::npos ? "/" : target.substr(slash);
  }
  return target;
}

void send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

HttpTarget::HttpTarget(std::string address, std::string body) : address_(std::move(address)), body_(std::move(body)) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  ::inet_pton(AF_INET, address_.c_str(), &at.sin_addr);
  socklen_t size = sizeof at;
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(fd.get(), 16) != 0 || ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&at), &size) != 0) {
    return;
  }
  listen_fd_ = std::move(fd);
  port_ = ntohs(at.sin_port);
  stop_fd_ = platform::UniqueFd(::eventfd(0, EFD_CLOEXEC));
  thread_ = std::thread([this] { serve(); });
}

HttpTarget::~HttpTarget() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_fd_.get(), &one, sizeof one);
    thread_.join();
  }
}

std::string HttpTarget::url(const std::string& path) const {
  return "http://" + address_ + ":" + std::to_string(port_) + path;
}

std::vector<SeenRequest> HttpTarget::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpTarget::serve() {
  while (true) {
    pollfd fds[2] = {{listen_fd_.get(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    sockaddr_in from{};
    socklen_t size = sizeof from;
    const platform::UniqueFd fd(::accept4(listen_fd_.get(), reinterpret_cast<sockaddr*>(&from), &size, SOCK_CLOEXEC));
    if (!fd.valid()) continue;
    char peer[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, peer, sizeof peer);
    answer(fd.get(), peer);
  }
}

// One request per connection; a client that stalls is dropped after 2 s.
void HttpTarget::answer(int fd, const std::string& peer) {
  timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string head;
  char buffer[2048];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxRequestHead) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  {
    std::lock_guard lock(mutex_);
    requests_.push_back({request_path(head), peer});
  }
  send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body_.size()) +
                   "\r\nConnection: close\r\n\r\n" + body_);
  ::shutdown(fd, SHUT_WR);
}

}  // namespace tovra::test::e2e
