// The real cores pass the release check with the digests the build pins, and
// the file the check hands back is what runs.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "desktop/runtime/cores/core_programs.h"
#include "platform/hidden_command.h"

namespace tovra::runtime {
namespace {

using namespace std::chrono_literals;

TEST(CoreRelease, PinnedCoresPassAndStartFromTheCheckedFile) {
  struct Case {
    const char* path;
    const char* version;
    coreconfig::Core core;
    const char* version_arg;
  };
  const Case cases[] = {
      {TOVRA_SING_BOX_PATH, TOVRA_SING_BOX_VERSION, coreconfig::Core::SingBox, "version"},
      {TOVRA_XRAY_PATH, TOVRA_XRAY_VERSION, coreconfig::Core::Xray, "version"},
      {TOVRA_HYSTERIA_PATH, TOVRA_HYSTERIA_VERSION, coreconfig::Core::Hysteria, "version"},
  };
  int checked = 0;
  for (const auto& c : cases) {
    if (std::string(c.path).empty()) continue;  // a core this machine could not build
    SCOPED_TRACE(c.path);
    auto file = verify_core_release(pinned_program(c.core), c.path);
    ASSERT_TRUE(file) << file.error().message;
    platform::ProcessCommand command;
    command.program = c.path;
    command.args = {c.version_arg};
    auto run = platform::run_hidden_command(command, **file, 30s);
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_TRUE(run->status.success()) << run->status.text();
    EXPECT_NE(run->stdout_bytes.find(c.version), std::string::npos) << run->stdout_bytes;
    ++checked;
  }
  if (checked == 0) GTEST_SKIP() << "no core is installed (scripts/cores.sh builds them)";
}

TEST(CoreRelease, AnotherFileFailsTheCheck) {
  if (std::string(TOVRA_XRAY_PATH).empty()) GTEST_SKIP() << "Xray is not installed";
  auto wrong = verify_core_release(pinned_program(coreconfig::Core::SingBox), TOVRA_XRAY_PATH);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "sing-box core failed the release integrity check");
}

}  // namespace
}  // namespace tovra::runtime
