#include "tests/support/silent_resolver.h"

#include <netinet/in.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace tovra::test {

std::unique_ptr<SilentResolver> SilentResolver::create(std::string& why_not) {
  std::unique_ptr<NetNamespace> net = NetNamespace::create(why_not);
  if (!net) return nullptr;
  // Bound and never read: queries wait in its buffer, none is answered
  // (and none is refused, as a closed port would be).
  int fd = -1;
  int error = 0;
  net->inside([&] {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) error = errno;
  });
  if (error != 0) {
    if (fd >= 0) ::close(fd);
    why_not = std::string("cannot take 127.0.0.1:53 in the test's namespace: ") + std::strerror(error);
    return nullptr;
  }
  char name[] = "/tmp/tovra-silent-resolv-XXXXXX";
  const int conf = ::mkstemp(name);
  if (conf < 0) {
    ::close(fd);
    why_not = std::string("cannot write the resolver's configuration: ") + std::strerror(errno);
    return nullptr;
  }
  ::close(conf);
  std::ofstream(name) << "nameserver 127.0.0.1\noptions timeout:" << kResolverWaitSeconds << " attempts:1\n";
  return std::unique_ptr<SilentResolver>(new SilentResolver(std::move(net), fd, name));
}

SilentResolver::SilentResolver(std::unique_ptr<NetNamespace> net, int socket, std::string conf)
    : net_(std::move(net)), socket_(socket), conf_(std::move(conf)) {}

SilentResolver::~SilentResolver() {
  ::close(socket_);
  ::unlink(conf_.c_str());
}

testing::AssertionResult SilentResolver::enter_mounts() const {
  if (::unshare(CLONE_NEWNS) != 0) {
    return testing::AssertionFailure() << "cannot make a mount namespace: " << std::strerror(errno);
  }
  // Private, so that nothing mounted here reaches the machine's own.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(conf_.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    return testing::AssertionFailure() << "cannot lay the resolver's configuration over /etc/resolv.conf: "
                                       << std::strerror(errno);
  }
  return testing::AssertionSuccess();
}

}  // namespace tovra::test
