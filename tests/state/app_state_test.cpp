/*
 * Checks the parts of the application state that need no running service: the defaults of a fresh
 * record, when runtime_up() reports a runtime, the names of directories and files under the data
 * directory, and the order in which FifoMutex admits waiting threads.
 */
#include <gtest/gtest.h>

#include "desktop/state/store/app_state.h"

#include <mutex>
#include <thread>
#include <vector>

namespace tovra::state {
namespace {

TEST(AppState, FreshRecordHasDefaultsAndNoRuntime) {
  const AppStateData d = initial_runtime_state();
  EXPECT_EQ(d.settings, default_settings());
  EXPECT_TRUE(d.servers.empty());
  EXPECT_FALSE(d.selected_server_id);
  EXPECT_FALSE(d.last_error);
  EXPECT_EQ(d.connection_generation, 0u);
  EXPECT_FALSE(d.wants_connection || d.connecting);
  EXPECT_FALSE(d.runtime_up());
}

TEST(AppState, RuntimeIsUpWithSingBoxOrAnAmneziaWgServiceButNotASidecarAlone) {
  AppStateData d = initial_runtime_state();
  d.sidecar_process = ChildProcessRecord{42, "xray", 1};
  EXPECT_FALSE(d.runtime_up());
  d.awg_runtime = AwgRuntimeRecord{};
  EXPECT_TRUE(d.runtime_up());
  // Cleared so that the last check rests on core_process; with this record still set it would pass
  // without it.
  d.awg_runtime.reset();
  d.core_process = ChildProcessRecord{43, "sing-box", 1};
  EXPECT_TRUE(d.runtime_up());
}

TEST(AppState, PathsOfTheDataDirectory) {
  const AppPaths p = AppPaths::under("/data");
  EXPECT_EQ(p.core_dir, std::filesystem::path("/data/core"));
  EXPECT_EQ(p.logs_dir, std::filesystem::path("/data/logs"));
  EXPECT_EQ(p.config_dir, std::filesystem::path("/data/config"));
  EXPECT_EQ(p.settings_file.filename(), "settings.json");
  EXPECT_EQ(p.servers_file.filename(), "servers.json");
  EXPECT_EQ(p.subscription_file.filename(), "subscription.json");
  EXPECT_EQ(p.hwid_file.filename(), "device.hwid");
  EXPECT_EQ(p.history_file.filename(), "connection-history.json");
  EXPECT_EQ(p.routing_profile_file.filename(), "routing-profile.json");
  EXPECT_EQ(p.proxy_lease_file.filename(), "windows-proxy-lease.json");
  EXPECT_EQ(p.transaction_journal_file.filename(), "runtime-transaction.json");
}

TEST(AppState, OperationLockServesWaitersInArrivalOrder) {
  sync::FifoMutex m;
  std::vector<int> order;
  std::mutex order_mutex;
  // Held until all four threads have queued, since a free lock would let each one through at once.
  // contenders() counts the holder as well, so after waiter i has queued it reads i + 2: 2 for the
  // first, 5 for the last.
  m.lock();
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      // Each thread notes its number while it still holds the lock, so order lists the admissions
      // as they happened.
      std::lock_guard<sync::FifoMutex> g(m);
      std::lock_guard<std::mutex> o(order_mutex);
      order.push_back(i);
    });
    // The next waiter starts only once this one has queued.
    while (m.contenders() != static_cast<std::uint64_t>(i) + 2) std::this_thread::yield();
  }
  m.unlock();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace tovra::state
