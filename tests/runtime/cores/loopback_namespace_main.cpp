#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "tests/runtime/cores/loopback_namespace.h"

namespace tovra::test {
namespace {

bool isolated = false;

// A new network namespace (a user namespace too when not root), with its
// loopback interface up and nothing else.
bool enter() {
  if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return up;
}

}  // namespace

bool in_loopback_namespace() { return isolated; }

}  // namespace tovra::test

int main(int argc, char** argv) {
  tovra::test::isolated = tovra::test::enter();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
