#pragma once
// Network namespaces for tests (Linux, root): a namespace of the test's own
// with only loopback up, links added with ip, programs and threads run
// inside it. Nothing of it outlives the test: the namespace has no name in
// /run/netns and goes with the last handle on it.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

namespace tovra::test {

class NetNamespace {
 public:
  // A new namespace with loopback up; null (and `why_not` said) when this
  // process may not make one (not root), a failure of the test as well when
  // it made one but could not set loopback up.
  static std::unique_ptr<NetNamespace> create(std::string& why_not);
  // The calling thread's own namespace, for a test whose process entered a
  // namespace of its own at start; null (and `why_not` said) when it cannot
  // be opened.
  static std::unique_ptr<NetNamespace> current(std::string& why_not);
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  // The namespace as a path the tools take ("ip link set X netns PATH",
  // "nsenter --net=PATH").
  std::string path() const;
  // `argv` as a command line that runs inside (through nsenter), for
  // whatever starts programs (the cores, the harness).
  std::vector<std::string> command(const std::vector<std::string>& argv) const;
  // Runs `argv` inside to its end (10 s at most); its output in the failure.
  testing::AssertionResult run(const std::vector<std::string>& argv) const;
  // The same, keeping what it wrote to standard output.
  testing::AssertionResult run(const std::vector<std::string>& argv, std::string& output) const;
  // Runs `fn` on a thread that has entered the namespace, so the sockets it
  // opens are the namespace's; returns what `fn` returns.
  template <class F>
  std::invoke_result_t<F> inside(F&& fn) const {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
      std::thread([&] {
        enter();
        fn();
      }).join();
    } else {
      std::optional<R> result;
      std::thread([&] {
        enter();
        result.emplace(fn());
      }).join();
      return std::move(*result);
    }
  }

 private:
  explicit NetNamespace(int fd) : fd_(fd) {}
  // Moves the calling thread into the namespace; aborts when it cannot (a
  // test that went on outside could reach the real network).
  void enter() const;

  int fd_ = -1;
};

// Moves this whole process into a new network namespace (a user namespace
// too when not root) with only loopback up. Call it first in main, before
// any thread exists: a namespace is per thread, and threads started later
// inherit it. False when it could not be made.
bool enter_loopback_only_namespace();

// Gives this whole process a mount namespace of its own with an empty
// /run/wireguard and /run/amneziawg, where the userspace engines put their
// control sockets: other processes' tests that name their interfaces alike (the
// program's tunnel is always TovraAWG) never meet this one's. Call it first
// in main, like the above. False when it could not be made.
bool enter_private_wireguard_sockets();

// A veth pair between two namespaces, each end up with its address
// ("10.200.0.1/24").
struct VethPair {
  std::string name_a;
  std::string address_a;
  std::string name_b;
  std::string address_b;
};
testing::AssertionResult link_veth(const NetNamespace& a, const NetNamespace& b, const VethPair& pair);

}  // namespace tovra::test
