// The helper's command line as a person or the desktop program sees it: the
// real program run with each set of arguments, its exit code and both output
// streams compared byte for byte.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text/path_text.h"
#include "platform/hidden_command.h"
#include "tests/awg-service/helper_paths.h"
#include "tests/support/protect_env.h"
#include "tests/support/temp_dir.h"

namespace tovra::awg::test {
namespace {

namespace fs = std::filesystem;
using tovra::test::write_all;

const std::string kUsage = "usage: tovra-awg-service version|validate|install|stop|status CONFIG_PATH\n";
const std::string kFailed = "AmneziaWG operation failed\n";
const std::string kGood =
    "[Interface]\nPrivateKey = AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=\nAddress = 10.8.0.2/32\n"
    "[Peer]\nPublicKey = AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=\nAllowedIPs = 10.8.0.0/24\nEndpoint = 203.0.113.1:51820\n";

platform::CommandOutput run(const fs::path& program, const std::vector<std::string>& args) {
  platform::ProcessCommand command;
  command.program = program;
  command.args = args;
  const auto out = platform::run_hidden_command(command, std::chrono::seconds(20));
  EXPECT_TRUE(out) << out.error().message;
  return out ? *out : platform::CommandOutput{};
}

struct Case {
  const char* label;
  std::vector<std::string> args;
  std::uint32_t code;
  std::string out;
  std::string err;
};

TEST(HelperCommandLine, ArgumentsGiveTheirExitCodeAndOutput) {
  tovra::test::TempDir dir;
  tovra::test::ScopedEnvVar root("TOVRA_AWG_TEST_ROOT", text::path_text(dir / "root").value());
  write_all(dir / "TovraAWG.conf", kGood);
  write_all(dir / "Bad.conf", "[Interface]\nPrivateKey = short\n");
  write_all(dir / "Hook.conf", kGood + "PostUp = /bin/true\n");
  write_all(dir / "TovraAWG.txt", kGood);
  const std::string good = text::path_text(dir / "TovraAWG.conf").value();
  const std::string version_line = TOVRA_AWG_VERSION_LINE "\n";
  const std::vector<Case> cases = {
      {"no arguments", {}, 64, "", kUsage},
      {"version", {"version"}, 0, version_line, ""},
      {"version in capitals", {"VERSION"}, 0, version_line, ""},
      {"version in mixed case", {"vErSiOn"}, 0, version_line, ""},
      {"version with a path", {"version", good}, 64, "", kUsage},
      {"a word alone", {"status"}, 64, "", kUsage},
      {"three arguments", {"validate", good, "x"}, 64, "", kUsage},
      {"an unknown word", {"start", good}, 64, "", kUsage},
      {"an empty word", {"", good}, 64, "", kUsage},
      {"the service word without a path", {"/tunnelservice"}, 64, "", kUsage},
      {"a valid configuration", {"validate", good}, 0, "", ""},
      {"validate in capitals", {"VALIDATE", good}, 0, "", ""},
      {"a missing file", {"validate", text::path_text(dir / "Missing.conf").value()}, 1, "", kFailed},
      {"not a valid configuration", {"validate", text::path_text(dir / "Bad.conf").value()}, 1, "", kFailed},
      {"a script hook", {"validate", text::path_text(dir / "Hook.conf").value()}, 1, "", kFailed},
      {"a name without .conf", {"validate", text::path_text(dir / "TovraAWG.txt").value()}, 1, "", kFailed},
      {"a reserved name", {"Install", text::path_text(dir / "CON.conf").value()}, 1, "", kFailed},
      {"the service run outside a service manager", {"/TunnelService", good}, 1, "", kFailed},
      {"stop without a service", {"stop", good}, 0, "", ""},
      {"status without a service", {"status", good}, 1, "", kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const platform::CommandOutput out = run(test_helper(), c.args);
    EXPECT_EQ(out.status.code, c.code);
    EXPECT_FALSE(out.status.signaled);
    EXPECT_EQ(out.stdout_bytes, c.out);
    EXPECT_EQ(out.stderr_bytes, c.err);
  }
}

TEST(HelperCommandLine, AHelperBuiltWithAnotherEngineFailsItsBuildCheckFirst) {
  const std::string err = "unexpected " TOVRA_AWG_ENGINE_ID " version: v0.0.1\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"version"}, {"validate", "x.conf"}, {"nonsense", "a", "b"}}) {
    const platform::CommandOutput out = run(built_helper("tovra-awg-service-wrong-engine"), args);
    EXPECT_EQ(out.status.code, 70u);
    EXPECT_EQ(out.stdout_bytes, "");
    EXPECT_EQ(out.stderr_bytes, err);
  }
}

}  // namespace
}  // namespace tovra::awg::test
