#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/runtime/cores/awg_helper_runs.h"
#include "common/text/text.h"
#include "platform/platform.h"
#include "tests/support/closed_folder.h"
#include "tests/support/protect_env.h"
#include "tests/support/records.h"
#include "tests/support/temp_dir.h"

namespace tovra::runtime {
namespace {

namespace fs = std::filesystem;
using test::read_all;
using test::write_all;

// The helper's test build (its folder may be a test's), found from this
// binary: build/tests/runtime/X beside build/awg-service/.
fs::path helper() {
  const auto self = platform::current_executable_path().value_or("");
  return self.parent_path().parent_path().parent_path() / "awg-service" /
         ("tovra-awg-service-test" + self.extension().string());
}

const std::string kConfig =
    "[Interface]\nPrivateKey = AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=\nAddress = 10.8.0.2/32\n"
    "[Peer]\nPublicKey = AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=\nAllowedIPs = 10.8.0.0/24\nEndpoint = 203.0.113.1:51820\n";

// The helper as the runtime accepts it: its own digest pinned.
AwgHelper pinned(const fs::path& path) {
  CoreProgram program = pinned_awg_service_program();
  program.pinned_sha256 = text::hex_lower(platform::sha256(read_all(path)));
  return {std::move(program), path};
}

TEST(AwgHelperRuns, TheExitStatusIsTheAnswer) {
  test::TempDir dir;
  test::ScopedEnvVar root("TOVRA_AWG_TEST_ROOT", (dir / "root").string());
  write_all(dir / "TovraAWGCheck.conf", kConfig);
  write_all(dir / "Broken.conf", "[Interface]\n");
  // A copy in a folder no other user can change: the runtime runs nothing
  // from a build folder others may change (a checkout under /tmp, or another
  // user's checkout when the tests run as root).
  std::string error;
  const fs::path copy = test::copy_into_closed_folder(helper(), dir / "bin", error);
  ASSERT_FALSE(copy.empty()) << error;
  const AwgHelper h = pinned(copy);
  using awg::HelperVerb;
  const Result<platform::ExitStatus> good =
      run_awg_service_command(h, HelperVerb::validate, dir / "TovraAWGCheck.conf", kAwgValidateLimit);
  ASSERT_TRUE(good) << good.error().message;
  EXPECT_EQ(good->code, static_cast<std::uint32_t>(awg::kExitOk));
  EXPECT_TRUE(awg_helper_succeeded(HelperVerb::validate, good));

  const Result<platform::ExitStatus> refused =
      run_awg_service_command(h, HelperVerb::validate, dir / "Broken.conf", kAwgValidateLimit);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, static_cast<std::uint32_t>(awg::kExitFailed));
  EXPECT_EQ(awg_helper_succeeded(HelperVerb::validate, refused).error().message, "AmneziaWG validate failed");

  // No helper: no exit status at all, the check's own text.
  const Result<platform::ExitStatus> missing =
      run_awg_service_command(AwgHelper{h.program, dir / "no-helper"}, HelperVerb::validate, dir / "TovraAWGCheck.conf",
                              kAwgValidateLimit);
  ASSERT_FALSE(missing);
  EXPECT_EQ(awg_helper_succeeded(HelperVerb::validate, missing).error().message, missing.error().message);

  // No service for the tunnel: not running, whether or not its file is
  // there (the helper goes by the name); no helper, or a path that names a
  // folder: not running.
  EXPECT_FALSE(awg_service_status(h, dir / "TovraAWGCheck.conf"));
  EXPECT_FALSE(awg_service_status(h, dir / "Gone.conf"));
  EXPECT_FALSE(awg_service_status(AwgHelper{h.program, dir / "no-helper"}, dir / "TovraAWGCheck.conf"));
  EXPECT_FALSE(awg_service_status(h, dir.path()));
}

TEST(AwgHelperRuns, TheConfigurationIsReplacedWholeAndNeverDeletedFirst) {
  test::TempDir dir;
  const fs::path target = dir / "config" / "TovraAWG.conf";
  const auto files = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir / "config")) names.push_back(entry.path().filename().string());
    return names;
  };
  // A new folder and file; nothing else is left beside it.
  ASSERT_TRUE(write_awg_config_file(target, "first"));
  EXPECT_EQ(read_all(target), "first");
  EXPECT_EQ(files(), std::vector<std::string>{"TovraAWG.conf"});
  ASSERT_TRUE(write_awg_config_file(target, "second"));
  EXPECT_EQ(read_all(target), "second");
  EXPECT_EQ(files(), std::vector<std::string>{"TovraAWG.conf"});
  // A target that cannot be replaced keeps what it was.
  fs::create_directories(dir / "config" / "Dir.conf" / "inside");
  EXPECT_FALSE(write_awg_config_file(dir / "config" / "Dir.conf", "third"));
  EXPECT_TRUE(fs::is_directory(dir / "config" / "Dir.conf" / "inside"));

  const Status no_folder = write_awg_config_file("TovraAWG.conf", "x");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().message, "AmneziaWG config directory is invalid");
}

TEST(AwgHelperRuns, PartitionKeepsTheOrderOfBoth) {
  std::vector<state::TovraServer> servers;
  for (int i = 0; i < 5; ++i) {
    servers.push_back(test::bare_server("s" + std::to_string(i), i == 1 || i == 3 ? "amneziawg" : "vless"));
  }
  const auto [awg, rest] = partition_awg_servers(std::move(servers));
  std::vector<std::string> awg_ids;
  std::vector<std::string> rest_ids;
  for (const auto& s : awg) awg_ids.push_back(s.id);
  for (const auto& s : rest) rest_ids.push_back(s.id);
  EXPECT_EQ(awg_ids, (std::vector<std::string>{"s1", "s3"}));
  EXPECT_EQ(rest_ids, (std::vector<std::string>{"s0", "s2", "s4"}));
}

}  // namespace
}  // namespace tovra::runtime
