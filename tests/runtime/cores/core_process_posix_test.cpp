// The POSIX side of the cores' processes: a grandchild that keeps the pipes
// open dies with its core, the logs are the owner's alone, a verified core
// runs the very bytes that were hashed, and cores of one program share one
// sealed copy of it.

#include <fcntl.h>
#include <linux/capability.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/text/text.h"
#include "desktop/runtime/cores/core_process.h"
#include "desktop/runtime/cores/core_programs.h"
#include "desktop/runtime/cores/stale_cores.h"
#include "platform/platform.h"
#include "platform/executable_file.h"
#include "platform/loopback_tcp.h"
#include "tests/support/fakecore/fakecore_path.h"
#include "tests/support/process_runs.h"
#include "tests/support/temp_dir.h"

namespace tovra::runtime {
namespace {

using namespace std::chrono_literals;

TEST(CoreProcessPosix, StopEndsAGrandchildThatHoldsThePipesAndTheLogsAreOwnerOnly) {
  test::TempDir dir;
  const auto logs = dir / "logs";
  CoreRegistry registry;
  auto file = platform::ExecutableFile::open(test::fakecore_path());
  ASSERT_TRUE(file);
  CoreLaunch launch{"fake", {"grandchild", "hang"}, std::nullopt, logs, "fake-out.log", "fake-err.log"};
  auto core = start_core_process(launch, std::make_shared<const platform::ExecutableFile>(std::move(*file)), &registry);
  ASSERT_TRUE(core) << core.error().message;

  std::string out;
  for (int i = 0; i < 300 && out.find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    out = test::read_all(logs / "fake-out.log");
  }
  ASSERT_TRUE(out.starts_with("grandchild ")) << out;
  const std::int64_t grandchild = std::stoll(out.substr(11));
  ASSERT_TRUE(test::process_runs(grandchild));
  EXPECT_FALSE(core->wait_output_drained(100ms)) << "the grandchild still holds the pipes";

  struct stat st {};
  ASSERT_EQ(::stat((logs / "fake-out.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  stop_core_process(std::move(*core));
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = !test::process_runs(grandchild);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the grandchild outlived its core";
  EXPECT_TRUE(registry.entries().empty());
}

TEST(CoreProcessPosix, AVerifiedCoreRewrittenInPlaceStillRunsTheBytesThatWereHashed) {
  test::TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
  const auto core = dir / "sing-box";
  std::filesystem::copy_file(test::fakecore_path(), core);
  const CoreProgram program{"sing-box", "sing-box",
                            text::hex_lower(platform::sha256(test::read_all(test::fakecore_path())))};
  auto verified = verify_core_release(program, core);
  ASSERT_TRUE(verified) << verified.error().message;
  ASSERT_TRUE((*verified)->is_sealed_copy());
  const int fd = static_cast<int>((*verified)->native());
  EXPECT_EQ(::fcntl(fd, F_GET_SEALS), F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);

  // Its owner writes other bytes into the very file (no rename), after the
  // check and before the start.
  {
    const std::string other = test::read_all("/bin/true");
    std::ofstream rewrite(core, std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(rewrite);
    rewrite.write(other.data(), static_cast<std::streamsize>(other.size()));
  }

  const auto logs = dir / "logs";
  CoreRegistry registry;
  CoreLaunch launch{"sing-box", {"echo-args", "hashed bytes ran"}, std::nullopt, logs, "out.log", "err.log"};
  auto started = start_core_process(launch, *verified, &registry);
  ASSERT_TRUE(started) << started.error().message;
  auto status = started->child().wait_for(5s);
  ASSERT_TRUE(status && *status);
  ASSERT_TRUE(started->wait_output_drained(2s));
  EXPECT_EQ(test::read_all(logs / "out.log"), "hashed bytes ran\n");
  // The log says which form ran.
  const std::string app_log = test::read_all(logs / "tovra.log");
  EXPECT_NE(app_log.find(" sing-box runs from a sealed memory copy of its checked file\n"), std::string::npos) << app_log;
}

TEST(CoreProcessPosix, TheRegistryKnowsACoreRunFromItsSealedCopy) {
  test::TempDir dir;
  auto file = platform::ExecutableFile::open(test::fakecore_path());
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->read_all_into_copy("tovra-sing-box", [](std::span<const char>) {}));
  CoreRegistry registry;
  CoreLaunch launch{"sing-box", {"hang"}, std::nullopt, dir / "logs", "out.log", "err.log"};
  auto started = start_core_process(launch, std::make_shared<const platform::ExecutableFile>(std::move(*file)), &registry);
  ASSERT_TRUE(started) << started.error().message;
  // start_core_process returns once the exec is done: the copy runs.
  kill_stale_cores(registry, {});
  auto status = started->child().wait_for(3s);
  EXPECT_TRUE(status && *status) << "the registered core must be ended";
  EXPECT_TRUE(registry.entries().empty());
}

// The descriptors of this process that hold a memory file named `name`.
int memory_files_named(const std::string& name) {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
    if (!link_ec && target.starts_with("/memfd:" + name + " ")) ++count;
  }
  return count;
}

// The device and inode of what a process runs.
std::pair<dev_t, ino_t> image_of(std::int64_t pid) {
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &st) != 0) return {0, 0};
  return {st.st_dev, st.st_ino};
}

void rewrite(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(CoreProcessPosix, CoresOfOneProgramShareOneSealedCopyAndAChangedFileIsCheckedAgain) {
  test::TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
  // A name of its own, so that no other test's copy is counted.
  const CoreProgram program{"shared-core", "sing-box",
                            text::hex_lower(platform::sha256(test::read_all(test::fakecore_path())))};
  const std::string copy_name = core_copy_name(program);
  const auto core = dir / program.file_name;
  std::filesystem::copy_file(test::fakecore_path(), core);
  const std::string good = test::read_all(core);
  const std::string other = test::read_all("/bin/true");
  ASSERT_NE(good.size(), other.size());

  CoreRegistry registry;
  VerifiedPrograms shared;
  std::vector<CoreProcess> cores;
  for (const char* name : {"first", "second"}) {
    auto verified = shared.verify(program, core);
    ASSERT_TRUE(verified) << verified.error().message;
    CoreLaunch launch{name, {"hang"}, std::nullopt, dir / "logs", std::string(name) + "-out.log",
                      std::string(name) + "-err.log"};
    auto started = start_core_process(launch, *verified, &registry);
    ASSERT_TRUE(started) << started.error().message;
    cores.push_back(std::move(*started));
  }
  // Only the running cores hold the program now: one copy between them.
  const auto image = image_of(cores[0].pid());
  EXPECT_NE(image.second, 0u);
  EXPECT_EQ(image_of(cores[1].pid()), image) << "both cores run the same sealed copy";
  EXPECT_EQ(memory_files_named(copy_name), 1);
  ASSERT_EQ(registry.entries().size(), 2u);
  EXPECT_EQ(registry.entries()[0].image, registry.entries()[1].image);

  // Changed on disk while the copy is held, even with its size and
  // modification time kept: the next start hashes the file again and
  // refuses it, instead of being handed the held copy.
  const auto stamp = std::filesystem::last_write_time(core);
  std::string flipped = good;
  flipped[flipped.size() / 2] ^= 0x5a;
  rewrite(core, flipped);
  std::filesystem::last_write_time(core, stamp);
  auto changed = shared.verify(program, core);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, "sing-box core failed the release integrity check");
  // Good bytes again, but another file state: a copy of its own.
  rewrite(core, good);
  {
    auto again = shared.verify(program, core);
    ASSERT_TRUE(again) << again.error().message;
    struct stat st {};
    ASSERT_EQ(::fstat(static_cast<int>((*again)->native()), &st), 0);
    EXPECT_NE(st.st_ino, image.second) << "a changed file was not checked again";
    EXPECT_EQ(memory_files_named(copy_name), 2);
  }

  for (CoreProcess& c : cores) stop_core_process(std::move(c));
  cores.clear();
  EXPECT_TRUE(registry.entries().empty());
  // The store keeps the copy of the file as it is now for the run; the copy
  // of what it was went with the last core run from it.
  EXPECT_EQ(memory_files_named(copy_name), 1) << "the copy of the changed file outlived its last core";

  // A file changed since is checked again and refused, and the kept copy goes.
  rewrite(core, other);
  auto refused = shared.verify(program, core);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "sing-box core failed the release integrity check");
  EXPECT_EQ(memory_files_named(copy_name), 0);
}

// The capability sets of a running process, from its status file:
// {"CapEff", mask}, ... for CapInh, CapPrm, CapEff, CapBnd and CapAmb.
std::vector<std::pair<std::string, std::uint64_t>> capability_sets(std::int64_t pid) {
  std::vector<std::pair<std::string, std::uint64_t>> sets;
  std::istringstream status(test::read_all("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("Cap")) continue;
    const std::size_t colon = line.find(':');
    sets.emplace_back(line.substr(0, colon), std::stoull(line.substr(colon + 1), nullptr, 16));
  }
  return sets;
}

bool holds_network_admin(const std::vector<std::pair<std::string, std::uint64_t>>& sets, std::string_view set) {
  for (const auto& [name, mask] : sets) {
    if (name == set) return (mask >> CAP_NET_ADMIN) & 1;
  }
  ADD_FAILURE() << "no " << set << " line";
  return false;
}

// Only the TUN sing-box gets CAP_NET_ADMIN; the proxy-mode sing-box and the
// sidecars have it in none of their sets, even in a root run, where an exec
// would otherwise hand them every capability.
TEST(CoreProcessPosix, OnlyTheTunSingBoxHasNetworkAdmin) {
  if (!holds_network_admin(capability_sets(::getpid()), "CapEff")) GTEST_SKIP() << "this test runs without CAP_NET_ADMIN";
  test::TempDir dir;
  const auto logs = dir / "logs";
  auto file = platform::ExecutableFile::open(test::fakecore_path());
  ASSERT_TRUE(file);
  const VerifiedProgram fake = std::make_shared<const platform::ExecutableFile>(std::move(*file));
  const auto idle = dir / "idle.json";
  test::write_all(idle, "never-listen");

  auto tun = start_sing_box_core(logs, fake, idle, nullptr, true);
  ASSERT_TRUE(tun) << tun.error().message;
  EXPECT_TRUE(holds_network_admin(capability_sets(tun->pid()), "CapEff"));

  auto proxy = start_sing_box_core(logs, fake, idle, nullptr, false);
  ASSERT_TRUE(proxy) << proxy.error().message;
  auto port = platform::pick_free_loopback_port();
  ASSERT_TRUE(port);
  const auto listening = dir / "listen.json";
  test::write_all(listening, "{\"inbounds\":[{\"listen\":\"127.0.0.1:" + std::to_string(*port) + "\"}]}");
  CoreProcessGuard guard;
  ASSERT_TRUE(start_sidecar_core(logs, guard, fake, listening, *port, coreconfig::Core::Xray, nullptr));
  for (const auto& [what, pid] : {std::pair<const char*, std::int64_t>{"proxy sing-box", proxy->pid()},
                                  {"Xray", guard.sidecar()->pid()}}) {
    SCOPED_TRACE(what);
    const auto sets = capability_sets(pid);
    for (std::string_view set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"}) {
      EXPECT_FALSE(holds_network_admin(sets, set)) << set;
    }
  }
  stop_core_process(std::move(*tun));
  stop_core_process(std::move(*proxy));
}

}  // namespace
}  // namespace tovra::runtime
