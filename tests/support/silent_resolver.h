#pragma once
// A system resolver that never answers, for tests of what waits on a name
// look-up (Linux, root): a network namespace of the test's own with only
// loopback, where a UDP socket on 127.0.0.1:53 takes every query and
// answers none, and code run in a mount namespace of its own where
// /etc/resolv.conf names that server alone and tells the resolver to wait
// 30 s for it. Every look-up of a name that /etc/hosts does not hold hangs
// there; addresses written as numbers need none.

#include <memory>
#include <string>

#include "tests/support/net_namespace.h"

namespace tovra::test {

class SilentResolver {
 public:
  // Null (and `why_not` said) when the namespaces cannot be made here.
  static std::unique_ptr<SilentResolver> create(std::string& why_not);
  ~SilentResolver();
  SilentResolver(const SilentResolver&) = delete;
  SilentResolver& operator=(const SilentResolver&) = delete;

  // Runs `fn` on a thread inside both namespaces (threads it starts stay
  // there too), and waits for it.
  template <class F>
  void run(F&& fn) const {
    net_->inside([&] {
      if (testing::AssertionResult entered = enter_mounts(); !entered) {
        ADD_FAILURE() << entered.message();
        return;
      }
      fn();
    });
  }

  // How long the resolver is told to wait for its server.
  static constexpr int kResolverWaitSeconds = 30;

 private:
  SilentResolver(std::unique_ptr<NetNamespace> net, int socket, std::string conf);
  // The calling thread's own mount namespace, with the silent resolver's
  // resolv.conf over the system's.
  testing::AssertionResult enter_mounts() const;

  std::unique_ptr<NetNamespace> net_;
  int socket_ = -1;
  std::string conf_;  // the file laid over /etc/resolv.conf
};

}  // namespace tovra::test
