// The downloader of the lists Xray reads, against a local HTTPS server that
// hangs: the start that asks bounds it, by its deadline and by its flag (a
// Disconnect pressed meanwhile), and nothing is left in the folder.

#include "desktop/shell/core_asset_downloads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/https_server.h"
#include "tests/support/temp_dir.h"

namespace tovra::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(CoreAssetDownloads, AHangingDownloadEndsAtTheStartsFlagAndAtItsDeadline) {
  const test::TestCertificates certs = test::make_test_certificates({"lists.test"});
  // Far longer than either bound: a download that waits for it has failed.
  test::HttpsServer lists(certs, [](const test::SeenRequest&) {
    test::ScriptedResponse out;
    out.answer_delay = 120s;
    return out;
  });
  subscriptions::DownloadEnvironment env;
  env.resolve = [](std::string_view host, std::uint16_t) -> Result<std::vector<std::string>> {
    if (host == "lists.test") return std::vector<std::string>{"127.0.0.1"};
    return fail("no such host");
  };
  env.address_allowed = [](const subscriptions::IpAddress& a) { return a == subscriptions::ipv4_address(127, 0, 0, 1); };
  env.extra_ca_pem = certs.ca_pem;
  std::atomic<bool> quitting{false};
  env.stop = &quitting;
  CoreAssetDownloads downloads(env, {{"geosite.dat", "https://lists.test:" + std::to_string(lists.port()) + "/geosite.dat"}});
  test::TempDir dir;

  // A Disconnect pressed half a second in.
  std::atomic<bool> cancel{false};
  std::thread press([&] {
    std::this_thread::sleep_for(500ms);
    cancel = true;
  });
  auto started = Clock::now();
  const Status cancelled = downloads.fetch("geosite.dat", dir.path(), {Clock::now() + 100s, &cancel});
  press.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "geosite.dat download was interrupted");
  EXPECT_LT(Clock::now() - started, 60s);

  // The start's own bound, shorter than the downloader's.
  started = Clock::now();
  const Status timed_out = downloads.fetch("geosite.dat", dir.path(), {Clock::now() + 2s, nullptr});
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message, "geosite.dat download timed out");
  EXPECT_LT(Clock::now() - started, 60s);

  // A quit still ends one that the start lets run.
  std::thread quit([&] {
    std::this_thread::sleep_for(500ms);
    quitting = true;
  });
  std::atomic<bool> never{false};
  const Status quit_ended = downloads.fetch("geosite.dat", dir.path(), {Clock::now() + 100s, &never});
  quit.join();
  ASSERT_FALSE(quit_ended);
  EXPECT_EQ(quit_ended.error().message, "geosite.dat download was interrupted");

  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace tovra::shell
