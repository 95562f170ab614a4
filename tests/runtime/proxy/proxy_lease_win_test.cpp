// The lease over the real Internet Settings values (under Wine in CI), with
// a stand-in for WinINet's announcement, which Wine refuses: the success
// path of the lease, its registry writes and the exact restore, including
// the automatic-detection flag of DefaultConnectionSettings.

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

#include "desktop/runtime/proxy/proxy_lease.h"
#include "desktop/runtime/proxy/proxy_restore.h"
#include "platform/system_proxy.h"
#include "tests/support/temp_dir.h"

namespace tovra::runtime {
namespace {

using platform::ProxySetting;

const std::string kSettingsKey = "\"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\"";
const std::string kConnectionsKey =
    "\"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections\"";

// Whether `reg query` shows the value (a missing one is reported in words
// that differ between Windows and Wine).
bool shown(const std::string& key, const std::string& value);

std::string reg(const std::string& args) {
  std::string out;
  FILE* pipe = ::_popen(("reg " + args + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  ::_pclose(pipe);
  return out;
}

bool shown(const std::string& key, const std::string& value) {
  return std::regex_search(reg("query " + key + " /v " + value), std::regex(value + " +REG_"));
}

TEST(WindowsProxyLease, TheLeaseClearsDetectionAndTheRestoreGivesEverythingBack) {
  // Version 0x46, counter 5, flags: direct and automatic detection.
  const std::string with_detection = "46000000050000000900000000000000";
  reg("add " + kConnectionsKey + " /v DefaultConnectionSettings /t REG_BINARY /d " + with_detection + " /f");
  reg("add " + kSettingsKey + " /v ProxyEnable /t REG_DWORD /d 0 /f");
  reg("add " + kSettingsKey + " /v AutoConfigURL /t REG_SZ /d http://wpad/wpad.dat /f");
  reg("delete " + kSettingsKey + " /v ProxyServer /f");
  ASSERT_TRUE(shown(kSettingsKey, "AutoConfigURL"));
  ASSERT_FALSE(shown(kSettingsKey, "ProxyServer"));

  int announced = 0;
  const auto proxy = platform::make_windows_system_proxy([&] {
    ++announced;
    return ok();
  });
  test::TempDir dir;
  const auto lease = dir / "windows-proxy-lease.json";
  auto saved = set_windows_proxy_with_lease(*proxy, 2080, false, lease);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(announced, 1);
  EXPECT_TRUE(std::regex_search(reg("query " + kSettingsKey + " /v ProxyServer"),
                                std::regex("ProxyServer +REG_SZ +127\\.0\\.0\\.1:2080")));
  EXPECT_TRUE(std::regex_search(reg("query " + kSettingsKey + " /v ProxyEnable"), std::regex("REG_DWORD +0x1")));
  EXPECT_FALSE(shown(kSettingsKey, "AutoConfigURL"));
  // Detection off, the counter moved on, the rest as it was.
  EXPECT_TRUE(std::regex_search(reg("query " + kConnectionsKey + " /v DefaultConnectionSettings"),
                                std::regex("REG_BINARY +46000000060000000100000000000000")));

  ASSERT_TRUE(restore_windows_proxy(*proxy, *saved, lease));
  EXPECT_EQ(announced, 2);
  EXPECT_TRUE(std::regex_search(reg("query " + kConnectionsKey + " /v DefaultConnectionSettings"),
                                std::regex("REG_BINARY +" + with_detection)));
  EXPECT_TRUE(std::regex_search(reg("query " + kSettingsKey + " /v ProxyEnable"), std::regex("REG_DWORD +0x0")));
  EXPECT_TRUE(std::regex_search(reg("query " + kSettingsKey + " /v AutoConfigURL"),
                                std::regex("REG_SZ +http://wpad/wpad\\.dat")));
  EXPECT_FALSE(shown(kSettingsKey, "ProxyServer"));
}

// The stand-in's failure is the lease's failure, and the values go back.
TEST(WindowsProxyLease, AFailedAnnouncementRollsTheValuesBack) {
  reg("add " + kSettingsKey + " /v ProxyEnable /t REG_DWORD /d 0 /f");
  const auto proxy = platform::make_windows_system_proxy([] { return Status(fail("announcement refused")); });
  test::TempDir dir;
  auto saved = set_windows_proxy_with_lease(*proxy, 2080, false, dir / "windows-proxy-lease.json");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message.starts_with("announcement refused")) << saved.error().message;
  const std::string enable = reg("query " + kSettingsKey + " /v ProxyEnable");
  EXPECT_TRUE(std::regex_search(enable, std::regex("REG_DWORD +0x0"))) << enable;
}

}  // namespace
}  // namespace tovra::runtime
