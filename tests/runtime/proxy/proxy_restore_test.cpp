// Putting the saved system proxy values back: the order of the writes, the
// announcement, and the lease file that stays whenever a step failed.

#include "desktop/runtime/proxy/proxy_restore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/fake_system_proxy.h"
#include "tests/support/temp_dir.h"

namespace tovra::runtime {
namespace {

namespace fs = std::filesystem;
using Setting = platform::ProxySetting;

class ProxyRestoreTest : public testing::Test {
 protected:
  void SetUp() override {
    test::write_all(lease, "{}");
    proxy.set(Setting::Enable, 1u);
    proxy.set(Setting::Server, std::string("127.0.0.1:2080"));
    proxy.set(Setting::Override, std::string("<local>"));
  }

  test::TempDir dir;
  fs::path lease = dir / "windows-proxy-lease.json";
  test::FakeSystemProxy proxy;
};

TEST_F(ProxyRestoreTest, WritesSavedValuesRemovesUnsetOnesAnnouncesThenDropsTheLease) {
  const state::WindowsProxyState original{0, "corp-proxy:8080", std::nullopt};
  ASSERT_TRUE(restore_windows_proxy(proxy, original, lease));

  EXPECT_EQ(proxy.calls(),
            (std::vector<std::string>{"write ProxyServer", "write ProxyEnable", "remove ProxyOverride", "announce"}));
  EXPECT_EQ(proxy.value(Setting::Enable), platform::ProxyValue(0u));
  EXPECT_EQ(proxy.value(Setting::Server), platform::ProxyValue(std::string("corp-proxy:8080")));
  EXPECT_EQ(proxy.value(Setting::Override), std::nullopt);
  EXPECT_FALSE(fs::exists(lease));
}

TEST_F(ProxyRestoreTest, AFailedStepKeepsTheLeaseForTheNextTry) {
  const state::WindowsProxyState original{0, std::nullopt, std::nullopt};
  proxy.fail_changes_of(Setting::Server);
  proxy.fail_changes_of(Setting::Override);
  Status restored = restore_windows_proxy(proxy, original, lease);
  ASSERT_FALSE(restored);
  // Every step is tried, the announcement too: programs see what is there.
  EXPECT_EQ(restored.error().message, "ProxyServer is locked; ProxyOverride is locked");
  EXPECT_EQ(proxy.calls(),
            (std::vector<std::string>{"remove ProxyServer", "write ProxyEnable", "remove ProxyOverride", "announce"}));
  EXPECT_EQ(proxy.value(Setting::Enable), platform::ProxyValue(0u));
  EXPECT_TRUE(fs::exists(lease));

  test::FakeSystemProxy quiet;
  quiet.fail_announcement("broadcast failed");
  restored = restore_windows_proxy(quiet, original, lease);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().message, "broadcast failed");
  EXPECT_TRUE(fs::exists(lease));
}

TEST_F(ProxyRestoreTest, ALeaseFileThatCannotGoIsAnError) {
  const fs::path stuck = dir / "stuck";
  test::write_all(stuck / "inside", "x");  // a non-empty folder in the file's place
  Status restored = restore_windows_proxy(proxy, {}, stuck);
  ASSERT_FALSE(restored);
  EXPECT_TRUE(restored.error().message.starts_with("failed to remove Windows proxy lease " + stuck.string() + ": "))
      << restored.error().message;
}

}  // namespace
}  // namespace tovra::runtime
