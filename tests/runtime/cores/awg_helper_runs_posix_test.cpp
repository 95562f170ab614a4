#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/text/text.h"
#include "desktop/runtime/cores/awg_helper_runs.h"
#include "platform/platform.h"
#include "tests/support/protect_env.h"
#include "tests/support/temp_dir.h"

namespace tovra::runtime {
namespace {

namespace fs = std::filesystem;
using awg::HelperVerb;

// build/tests/runtime/X beside build/awg-service/.
fs::path built_helper() {
  const auto self = platform::current_executable_path().value_or("");
  return self.parent_path().parent_path().parent_path() / "awg-service" / "tovra-awg-service-test";
}

const std::string kConfig =
    "[Interface]\nPrivateKey = AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=\nAddress = 10.8.0.2/32\n"
    "[Peer]\nPublicKey = AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=\nAllowedIPs = 10.8.0.0/24\nEndpoint = 203.0.113.1:51820\n";

// A copy of the helper in `folder`, pinned by its digest.
AwgHelper helper_in(const fs::path& folder) {
  fs::create_directories(folder);
  const fs::path copy = folder / "tovra-awg-service";
  fs::copy_file(built_helper(), copy, fs::copy_options::overwrite_existing);
  fs::permissions(copy, fs::perms::owner_all);
  CoreProgram program = pinned_awg_service_program();
  program.pinned_sha256 = text::hex_lower(platform::sha256(test::read_all(copy)));
  return {std::move(program), copy};
}

// A script that leaves a mark when anything runs it, and answers success.
std::string marking_script(const fs::path& mark) { return "#!/bin/sh\ntouch '" + mark.string() + "'\nexit 0\n"; }

// Whatever is put at the helper's path after it was accepted (renamed over
// it, rewritten in place, or a link to it) is checked again by each run and
// never started: not for validate, install, status or stop.
TEST(AwgHelperRunsPosix, AHelperSwappedAfterItsAcceptanceIsNeverRun) {
  struct Case {
    const char* name;
    void (*swap)(const fs::path& helper, const std::string& script);
  } cases[] = {
      {"a script renamed over it",
       [](const fs::path& helper, const std::string& script) {
         test::write_all(helper.parent_path() / "swap", script);
         fs::permissions(helper.parent_path() / "swap", fs::perms::owner_all);
         fs::rename(helper.parent_path() / "swap", helper);
       }},
      {"rewritten in place",
       [](const fs::path& helper, const std::string& script) {
         const int fd = ::open(helper.c_str(), O_WRONLY | O_TRUNC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
         ::close(fd);
       }},
      {"a link to a script",
       [](const fs::path& helper, const std::string& script) {
         test::write_all(helper.parent_path() / "script", script);
         fs::permissions(helper.parent_path() / "script", fs::perms::owner_all);
         fs::remove(helper);
         fs::create_symlink(helper.parent_path() / "script", helper);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::ScopedEnvVar root("TOVRA_AWG_TEST_ROOT", (dir / "root").string());
    test::write_all(dir / "TovraAWGCheck.conf", kConfig);
    const AwgHelper helper = helper_in(dir / "core");
    // Accepted, and run.
    ASSERT_TRUE(run_awg_service_command(helper, HelperVerb::validate, dir / "TovraAWGCheck.conf", kAwgValidateLimit));
    const fs::path mark = dir / "ran";
    c.swap(helper.path, marking_script(mark));

    for (const HelperVerb verb : {HelperVerb::validate, HelperVerb::install, HelperVerb::status, HelperVerb::stop}) {
      SCOPED_TRACE(std::string(awg::verb_word(verb)));
      const Result<platform::ExitStatus> ran =
          run_awg_service_command(helper, verb, dir / "TovraAWGCheck.conf", kAwgValidateLimit);
      ASSERT_FALSE(ran);
      EXPECT_EQ(ran.error().message, "AmneziaWG core failed the release integrity check");
    }
    EXPECT_FALSE(awg_service_status(helper, dir / "TovraAWG.conf"));
    const Status stopped = stop_awg_service(helper, dir / "TovraAWG.conf");
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message, "AmneziaWG core failed the release integrity check");
    EXPECT_FALSE(fs::exists(mark)) << "the swapped file ran";
  }
}

// A helper below a folder that others can change anywhere on the way (not
// only the one that holds it) is not run: they could rename the folders
// below it and put another helper in its place.
TEST(AwgHelperRunsPosix, AHelperOthersCouldSwapOnTheWayIsNotRun) {
  test::TempDir dir;
  test::ScopedEnvVar root("TOVRA_AWG_TEST_ROOT", (dir / "root").string());
  test::write_all(dir / "TovraAWGCheck.conf", kConfig);
  const AwgHelper helper = helper_in(dir / "shared" / "checkout" / "core");
  ASSERT_TRUE(run_awg_service_command(helper, HelperVerb::validate, dir / "TovraAWGCheck.conf", kAwgValidateLimit));
  fs::permissions(dir / "shared", fs::perms::all);
  const Result<platform::ExitStatus> ran =
      run_awg_service_command(helper, HelperVerb::validate, dir / "TovraAWGCheck.conf", kAwgValidateLimit);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message, "AmneziaWG core is in a place other users can change: " + helper.path.string());
}

// The file holds the tunnel's private key: its owner's alone, whatever was
// there before.
TEST(AwgHelperRunsPosix, TheConfigurationIsTheOwnersAlone) {
  test::TempDir dir;
  const fs::path target = dir / "TovraAWG.conf";
  test::write_all(target, "old");
  fs::permissions(target, fs::perms::all);
  ASSERT_TRUE(write_awg_config_file(target, "[Interface]\n"));
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// Links planted in the config folder, at any name the write uses or at the
// folder itself, never take the configuration (it holds the private key)
// anywhere else: a link at the target's name is replaced, not followed.
TEST(AwgHelperRunsPosix, NoConfigurationIsWrittenThroughAPlantedLink) {
  struct Case {
    const char* name;
    const char* link;  // in the config folder, to the victim
    bool written;
  } cases[] = {
      {"at the running tunnel's pending name", "TovraAWG.pending", true},
      {"at the check's pending name", "TovraAWGCheck.pending", true},
      {"at the target's own name", "TovraAWG.conf", true},
      {"the config folder itself", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    const fs::path victim = outside / "victim";
    const fs::path config = dir / "data" / "config";
    if (c.link != nullptr) {
      fs::create_directories(config);
      fs::create_symlink(victim, config / c.link);
    } else {
      fs::create_directories(config.parent_path());
      fs::create_directory_symlink(outside, config);
    }
    for (const char* file : {"TovraAWG.conf", "TovraAWGCheck.conf"}) {
      const Status written = write_awg_config_file(config / file, kConfig);
      EXPECT_EQ(written.has_value(), c.written) << (written ? "" : written.error().message);
    }
    EXPECT_FALSE(fs::exists(victim)) << "written through the link";
    EXPECT_TRUE(fs::is_empty(outside)) << "a file landed in the link's target";
    if (c.written) {
      EXPECT_EQ(test::read_all(config / "TovraAWG.conf"), kConfig);
      EXPECT_FALSE(fs::is_symlink(config / "TovraAWG.conf"));
    }
  }
}

}  // namespace
}  // namespace tovra::runtime
