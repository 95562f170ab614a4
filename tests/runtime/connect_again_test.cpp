// A connect that asks for the connection already running keeps it: the same
// server with the same connection settings starts nothing, whether the
// server is named, selected or chosen automatically; another server, changed
// settings, or a core that died start as before. Over the recording runtime.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/runtime/connect_flow.h"
#include "desktop/state/records/messages.h"
#include "desktop/state/records/settings.h"
#include "tests/support/fake_runtime.h"
#include "tests/support/protect_env.h"
#include "tests/support/records.h"
#include "tests/support/temp_dir.h"

namespace tovra::runtime {
namespace {

// The fixture brings up a connection to srv-1 before each test and then forgets the recorded
// start, so started() names only what the test's own connects start. Tests change the state
// directly, connect through connect_guarded, and compare started() and core_pid() with what they
// expect: no start and the same pid mean that the connection was kept.
class ConnectAgainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(state.paths.logs_dir);
    std::filesystem::create_directories(state.paths.config_dir);
    state.data.with([](state::AppStateData& d) {
      d.servers = {test::bare_server("srv-1"), test::bare_server("srv-2")};
      d.settings.fastest_enabled = false;
      d.selected_server_id = "srv-1";
    });
    // Connected to srv-1 with the current settings.
    ASSERT_TRUE(connect("srv-1"));
    // Without this the set-up's own start of srv-1 stays recorded, and the checks that nothing was
    // started would fail.
    fake.runtime.clear_calls();
  }
  // This body runs before the members are destroyed, so work still on the pool finishes while the
  // state and the temporary directory exist.
  ~ConnectAgainTest() override { fake.pool.wait_idle(); }

  Result<state::AppSnapshot> connect(std::optional<std::string> id) { return connect_guarded(fake.handle, state, id); }
  // Ids in the order of the starts since the last clear_calls(); a server started twice appears
  // twice.
  std::vector<std::string> started() {
    std::vector<std::string> ids;
    for (const test::StartCall& call : fake.runtime.starts()) ids.push_back(call.server_id);
    return ids;
  }
  std::optional<std::int64_t> core_pid() {
    return state.data.with([](const state::AppStateData& d) -> std::optional<std::int64_t> {
      if (!d.core_process) return std::nullopt;
      return d.core_process->pid;
    });
  }

  // Declared first because home and state take their paths from it, and so destroyed last.
  test::TempDir dir;
  test::ScopedConfigHome home{dir / "config-home"};
  state::TovraAppState state{state::AppPaths::under(dir / "data")};
  test::FakeApp fake;
};

TEST_F(ConnectAgainTest, TheSameServerWithTheSameSettingsKeepsTheConnection) {
  // The assertion below matters for the loop: if no core were recorded, two empty pids would
  // compare equal and prove nothing.
  const std::optional<std::int64_t> running = core_pid();
  ASSERT_TRUE(running);
  struct Case {
    const char* what;
    std::optional<std::string> id;
    bool automatic;
  };
  // All three cases run against the one connection from SetUp, so a case that replaced it would
  // also break the pid check of those after it.
  for (const Case& c : {Case{"named", "srv-1", false}, Case{"the selected server", std::nullopt, false},
                        Case{"the automatic choice while connected", std::nullopt, true}}) {
    SCOPED_TRACE(c.what);
    state.data.with([&](state::AppStateData& d) { d.settings.fastest_enabled = c.automatic; });
    const Result<state::AppSnapshot> kept = connect(c.id);
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_EQ(kept->active_server_id, "srv-1");
    EXPECT_TRUE(started().empty()) << "nothing was started again";
    EXPECT_EQ(core_pid(), running);
  }
}

TEST_F(ConnectAgainTest, ANamedServerTurnsTheAutomaticChoiceOffWithoutARestart) {
  // Only the automatic choice differs from the settings srv-1 was started with, and that
  // difference alone must not count as a changed connection.
  state.data.with([](state::AppStateData& d) { d.settings.fastest_enabled = true; });
  ASSERT_TRUE(connect("srv-1"));
  EXPECT_TRUE(started().empty());
  EXPECT_FALSE(state.data.with([](const state::AppStateData& d) { return d.settings.fastest_enabled; }));
  const auto saved = state::parse_settings_json(test::read_all(state.paths.settings_file));
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_FALSE(saved->fastest_enabled) << "saved as a connect to a named server saves it";
}

// The blocks build on each other: srv-1 to srv-2, then srv-2 with another port, then srv-2
// unchanged with a dead core. The calls are cleared between them, so each expects exactly one
// start.
TEST_F(ConnectAgainTest, AnotherServerChangedSettingsOrADeadCoreStartAgain) {
  {
    SCOPED_TRACE("another server");
    ASSERT_TRUE(connect("srv-2"));
    EXPECT_EQ(started(), std::vector<std::string>{"srv-2"});
  }
  fake.runtime.clear_calls();
  {
    SCOPED_TRACE("the same server with other connection settings");
    state.data.with([](state::AppStateData& d) { d.settings.proxy_port = 3080; });
    ASSERT_TRUE(connect("srv-2"));
    EXPECT_EQ(started(), std::vector<std::string>{"srv-2"});
    // The start must carry the new port, not the settings of the connection it replaces.
    EXPECT_EQ(fake.runtime.starts().back().settings.proxy_port, 3080);
  }
  fake.runtime.clear_calls();
  {
    SCOPED_TRACE("the same, but its core has died");
    // Server and settings now equal those of the last start, so only the dead core can cause
    // another one.
    fake.runtime.kill_core("sing-box stopped: exit code: 1");
    ASSERT_TRUE(connect("srv-2"));
    EXPECT_EQ(started(), std::vector<std::string>{"srv-2"});
  }
}

// settings.json unreadable at start-up is kept as it is: the connection
// comes up all the same, and a connect that changed the selection or the
// automatic choice says that this was not stored.
TEST_F(ConnectAgainTest, ABlockedSettingsFileIsNamedWhenTheConnectChangedWhatItHolds) {
  // Cut off after the key, so it does not parse; any write to the file would show when its bytes
  // are compared below.
  const std::string damaged = "{\"proxy_port\": ";
  test::write_all(state.paths.settings_file, damaged);
  state.data.with([](state::AppStateData& d) { d.overwrite_blocked.settings = true; });
  const std::string note = state::msg::selection_not_persisted(state::kSettingsFileBlocked);
  struct Case {
    const char* what;
    std::string id;
    bool automatic;
    // The note is expected only when the connect changes something the file holds. Naming srv-1
    // with the automatic choice off changes nothing; with it on, the choice is turned off; naming
    // srv-2 moves the selection.
    std::optional<std::string> last_error;
  };
  // In this order: each starts from what the one before left.
  for (const Case& c : {Case{"the running server again", "srv-1", false, std::nullopt},
                        Case{"the running server named with the automatic choice on", "srv-1", true, note},
                        Case{"another server", "srv-2", false, note}}) {
    SCOPED_TRACE(c.what);
    state.data.with([&](state::AppStateData& d) {
      d.settings.fastest_enabled = c.automatic;
      // Otherwise the note from the second case could still be there and satisfy the third.
      d.last_error.reset();
    });
    const Result<state::AppSnapshot> connected = connect(c.id);
    ASSERT_TRUE(connected) << connected.error().message;
    EXPECT_EQ(connected->active_server_id, c.id);
    EXPECT_EQ(connected->last_error, c.last_error);
    EXPECT_EQ(test::read_all(state.paths.settings_file), damaged);
  }
}

}  // namespace
}  // namespace tovra::runtime
