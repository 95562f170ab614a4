#include <gtest/gtest.h>

#include "tests/runtime/loopback_namespace.h"
#include "tests/support/net_namespace.h"

namespace tovra::test {
namespace {

bool isolated = false;

}  // namespace

bool in_loopback_namespace() { return isolated; }

}  // namespace tovra::test

int main(int argc, char** argv) {
  tovra::test::isolated = tovra::test::enter_loopback_only_namespace();
  // The tunnel tests' engines keep their sockets to this process.
  if (tovra::test::isolated) (void)tovra::test::enter_private_wireguard_sockets();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
