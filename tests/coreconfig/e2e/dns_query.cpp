#include "tests/coreconfig/e2e/dns_query.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/posix/unique_fd.h"

namespace tovra::test::e2e {
namespace {

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kClassIn = 1;
constexpr std::uint16_t kQueryId = 0x7e57;

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

std::string question(const std::string& name) {
  std::string q;
  put16(q, kQueryId);
  put16(q, 0x0100);  // recursion desired
  put16(q, 1);       // one question, no other records
  put16(q, 0);
  put16(q, 0);
  put16(q, 0);
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    q.push_back(static_cast<char>(dot - start));
    q.append(name, start, dot - start);
    start = dot + 1;
  }
  q.push_back('\0');
  put16(q, kTypeA);
  put16(q, kClassIn);
  return q;
}

class Reader {
 public:
  explicit Reader(const std::string& data) : data_(data) {}
  std::optional<std::uint16_t> u16() {
    if (pos_ + 2 > data_.size()) return std::nullopt;
    const auto v = static_cast<std::uint16_t>((static_cast<unsigned char>(data_[pos_]) << 8) |
                                              static_cast<unsigned char>(data_[pos_ + 1]));
    pos_ += 2;
    return v;
  }
  bool skip(std::size_t n) {
    if (pos_ + n > data_.size()) return false;
    pos_ += n;
    return true;
  }
  // A name: labels up to the root, or up to a compression pointer.
  bool skip_name() {
    while (pos_ < data_.size()) {
      const auto length = static_cast<unsigned char>(data_[pos_]);
      if ((length & 0xc0) == 0xc0) return skip(2);
      if (length == 0) return skip(1);
      if (!skip(1u + length)) return false;
    }
    return false;
  }
  std::string_view bytes(std::size_t n) const { return std::string_view(data_).substr(pos_, n); }

 private:
  const std::string& data_;
  std::size_t pos_ = 0;
};

bool read_reply(const std::string& reply, DnsAnswer& answer) {
  Reader r(reply);
  const auto id = r.u16();
  const auto flags = r.u16();
  const auto questions = r.u16();
  const auto answers = r.u16();
  if (!id || *id != kQueryId || !flags || (*flags & 0x8000) == 0 || !questions || !answers || !r.skip(4)) {
    return false;
  }
  answer.rcode = *flags & 0x000f;
  for (int i = 0; i < *questions; ++i) {
    if (!r.skip_name() || !r.skip(4)) return false;
  }
  for (int i = 0; i < *answers; ++i) {
    if (!r.skip_name()) return false;
    const auto type = r.u16();
    const auto klass = r.u16();
    if (!type || !klass || !r.skip(4)) return false;
    const auto length = r.u16();
    if (!length) return false;
    const std::string_view data = r.bytes(*length);
    if (data.size() != *length) return false;
    if (*type == kTypeA && *klass == kClassIn && *length == 4) {
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, data.data(), text, sizeof text);
      answer.addresses.emplace_back(text);
    }
    r.skip(*length);
  }
  return true;
}

}  // namespace

DnsAnswer query_a_records(const std::string& server, std::uint16_t port, const std::string& name,
                          std::chrono::milliseconds limit) {
  DnsAnswer answer;
  const platform::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, server.c_str(), &to.sin_addr);
  const std::string q = question(name);
  if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
      ::send(fd.get(), q.data(), q.size(), 0) != static_cast<ssize_t>(q.size())) {
    answer.error = std::string("cannot send the question: ") + std::strerror(errno);
    return answer;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      answer.error = "no reply from " + server + ":" + std::to_string(port) + " within " +
                     std::to_string(limit.count()) + " ms";
      return answer;
    }
    std::string reply(4096, '\0');
    const ssize_t n = ::recv(fd.get(), reply.data(), reply.size(), 0);
    if (n < 0) {
      answer.error = std::string("no reply: ") + std::strerror(errno);
      return answer;
    }
    reply.resize(static_cast<std::size_t>(n));
    // Anything that is not the reply to this question is dropped.
    answer.addresses.clear();
    if (read_reply(reply, answer)) {
      answer.answered = true;
      return answer;
    }
  }
}

}  // namespace tovra::test::e2e
