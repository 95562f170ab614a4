#include "desktop/runtime/idle_connection_runtime.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/fake_runtime.h"
#include "tests/support/records.h"
#include "tests/support/temp_dir.h"

namespace tovra::runtime {
namespace {

namespace fs = std::filesystem;
using namespace tovra::state;

TEST(IdleConnectionRuntime, NothingRunsAndNoStartIsPossible) {
  test::TempDir dir;
  TovraAppState state(AppPaths::under(dir.path()));
  state.data.with([](AppStateData& d) { d.core_process = ChildProcessRecord{7, "sing-box", 1}; });
  state.fastest_cache.with([](FastestCache& c) {
    c.latencies = {{"a", 80}};
    c.measured_at_ms = 5;
    c.fingerprint = "old";
  });
  IdleConnectionRuntime runtime;
  test::FakeApp fakes;
  AppHandle app{runtime, fakes.launch_at_login, fakes.events, fakes.pool};

  EXPECT_TRUE(runtime.core_status(state).empty());
  EXPECT_TRUE(state.data.copy().core_process) << "nothing is taken out of the record";
  const fs::path sing_box = runtime.locate_sing_box(app, state);
  EXPECT_EQ(sing_box.parent_path(), state.paths.core_dir);
  EXPECT_FALSE(fs::exists(sing_box));
  auto started = runtime.start_connection_runtime(app, state, test::bare_server("a"), default_settings());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "the connection runtime is not available in this build");
  runtime.refresh_fastest_cache_key(app, state);
  state.fastest_cache.with([](const FastestCache& c) {
    EXPECT_TRUE(c.latencies.empty());
    EXPECT_TRUE(c.fingerprint.empty());
  });
}

}  // namespace
}  // namespace tovra::runtime
