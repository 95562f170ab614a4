// The runtime members of the data record as a start commits them and a
// teardown takes them out.

#include "desktop/state/store/runtime_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tovra::state {
namespace {

// A record in the middle of a life: an older connection's leftovers, a
// connect attempt under way, an error on show and a reconnect pending.
AppStateData busy_record() {
  AppStateData d = initial_runtime_state();
  d.selected_server_id = "old";
  d.active_server_id = "old";
  d.running_connection_settings = "old settings";
  d.connected_at_ms = 100;
  d.connection_generation = 7;
  d.connecting = true;
  d.wants_connection = false;
  d.last_error = "Auto reconnecting...";
  d.last_reconnect_attempt_ms = 900;
  d.reconnect_attempts = 3;
  d.sidecar_process = ChildProcessRecord{40, "xray", 90};
  d.sidecar_name = "Xray";
  d.proxy_lease = WindowsProxyState{1, "old:1", std::nullopt};
  return d;
}

TEST(CommitStartedRuntime, RecordsTheStartAndReplacesEveryRuntimeMember) {
  const ChildProcessRecord sing_box{51, "sing-box", 1000};
  const ChildProcessRecord hysteria{52, "hysteria", 1000};
  const AwgRuntimeRecord awg{"helper.exe", "TovraAWG.conf", 1000, 0};
  const WindowsProxyState lease{0, std::nullopt, "<local>"};
  struct Case {
    const char* what;
    StartedRuntime started;
  } cases[] = {
      {"sing-box in proxy mode", {"srv-1", sing_box, std::nullopt, std::nullopt, std::nullopt, lease, "s1", 1000}},
      {"sing-box and Hysteria", {"srv-2", sing_box, hysteria, "Hysteria", std::nullopt, std::nullopt, "s2", 2000}},
      {"AmneziaWG", {"srv-3", std::nullopt, std::nullopt, std::nullopt, awg, std::nullopt, "s3", 3000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AppStateData d = busy_record();
    commit_started_runtime(d, c.started);

    EXPECT_EQ(d.core_process, c.started.core_process);
    EXPECT_EQ(d.sidecar_process, c.started.sidecar_process);
    EXPECT_EQ(d.sidecar_name, c.started.sidecar_name);
    EXPECT_EQ(d.awg_runtime, c.started.awg_runtime);
    EXPECT_EQ(d.proxy_lease, c.started.proxy_lease);
    EXPECT_TRUE(d.runtime_up());
    EXPECT_EQ(d.active_server_id, c.started.server_id);
    EXPECT_EQ(d.selected_server_id, c.started.server_id);
    EXPECT_EQ(d.running_connection_settings, c.started.running_connection_settings);
    EXPECT_EQ(d.connected_at_ms, c.started.started_at_ms);
    EXPECT_EQ(d.connection_generation, 8u);
    EXPECT_TRUE(d.wants_connection);
    EXPECT_FALSE(d.connecting);
    EXPECT_EQ(d.last_error, std::nullopt);
    EXPECT_EQ(d.last_reconnect_attempt_ms, 0u);
    EXPECT_EQ(d.reconnect_attempts, 3u) << "the statistics count stays";
  }
}

TEST(TakeRuntimeParts, HandsOverWhatRunsAndRaisesTheGenerationOnlyForARuntime) {
  struct Case {
    const char* what;
    std::function<void(AppStateData&)> put;
    bool new_generation;
  } cases[] = {
      {"a committed start",
       [](AppStateData& d) {
         commit_started_runtime(d, {"a", ChildProcessRecord{1, "sing-box", 5}, ChildProcessRecord{2, "xray", 5},
                                    "Xray", std::nullopt, WindowsProxyState{1, "x:1", std::nullopt}, "s", 5});
       },
       true},
      {"a sidecar left alone", [](AppStateData& d) { d.sidecar_process = ChildProcessRecord{2, "xray", 5}; }, true},
      {"a lease alone", [](AppStateData& d) { d.proxy_lease = WindowsProxyState{}; }, false},
      {"nothing", [](AppStateData&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AppStateData d = initial_runtime_state();
    d.active_server_id = "a";
    d.running_connection_settings = "s";
    d.connected_at_ms = 5;
    c.put(d);
    const AppStateData before = d;

    const RuntimeParts parts = take_runtime_parts(d);
    EXPECT_EQ(parts.core_process, before.core_process);
    EXPECT_EQ(parts.sidecar_process, before.sidecar_process);
    EXPECT_EQ(parts.awg_runtime, before.awg_runtime);
    EXPECT_EQ(parts.proxy_lease, before.proxy_lease);
    EXPECT_FALSE(parts.cleanup_stale_cores);
    EXPECT_FALSE(d.runtime_up());
    EXPECT_FALSE(d.sidecar_process || d.proxy_lease || d.active_server_id || d.running_connection_settings ||
                 d.connected_at_ms);
    EXPECT_EQ(d.connection_generation, before.connection_generation + (c.new_generation ? 1 : 0));
    // What the user chose survives the teardown.
    EXPECT_EQ(d.selected_server_id, before.selected_server_id);
    EXPECT_EQ(d.wants_connection, before.wants_connection);
  }
}

}  // namespace
}  // namespace tovra::state
