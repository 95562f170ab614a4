// The helper's own service manager on Linux with real supervised processes.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/text/text.h"
#include "platform/platform.h"
#include "platform/service_manager.h"
#include "tests/support/temp_dir.h"

namespace tovra::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A service that reports running, then waits for SIGTERM and ends with 0.
const std::vector<std::string> kWellBehaved = {
    "/bin/sh", "-c", "trap 'exit 0' TERM; echo 4 >&$TOVRA_SERVICE_STATUS_FD; while :; do sleep 0.05; done"};

ServiceState wait_until(Service& s, ServiceState wanted) {
  ServiceState last = ServiceState::stopped;
  for (int i = 0; i < 200; ++i) {
    const auto st = s.query();
    if (!st) return last;
    last = st->state;
    if (last == wanted) return last;
    std::this_thread::sleep_for(25ms);
  }
  return last;
}

class PosixServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the service manager needs root";
    auto m = connect_service_manager(dir_ / "state");
    ASSERT_TRUE(m) << m.error().text;
    manager_ = std::move(*m);
  }
  ServiceSpec spec(std::vector<std::string> command) const { return ServiceSpec{"AmneziaWGTunnel$T", "T", std::move(command), {}, {}}; }

  tovra::test::TempDir dir_;
  std::unique_ptr<ServiceManager> manager_;
};

TEST_F(PosixServiceManagerTest, ServiceGoesThroughItsLifecycle) {
  EXPECT_EQ((fs::status(dir_ / "state").permissions() & fs::perms::all), fs::perms::owner_all);
  EXPECT_EQ(manager_->open("AmneziaWGTunnel$T").error().code, kErrorServiceDoesNotExist);
  auto created = manager_->create(spec(kWellBehaved));
  ASSERT_TRUE(created);
  Service& s = **created;
  EXPECT_EQ(s.query()->state, ServiceState::stopped);
  EXPECT_EQ(manager_->create(spec(kWellBehaved)).error().code, kErrorServiceExists);

  ASSERT_TRUE(s.start());
  EXPECT_EQ(wait_until(s, ServiceState::running), ServiceState::running);
  const ServiceStatus running = *s.query();
  EXPECT_NE(running.process_id, 0u);
  EXPECT_EQ(running.controls_accepted, 0x5u);
  EXPECT_FALSE(s.start());  // already running

  // Another handle sees the same service.
  auto again = manager_->open("AmneziaWGTunnel$T");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->query()->state, ServiceState::running);

  ASSERT_TRUE(s.stop());
  EXPECT_EQ(wait_until(s, ServiceState::stopped), ServiceState::stopped);
  EXPECT_EQ(s.query()->win32_exit_code, 0u);
  EXPECT_NE(::kill(static_cast<pid_t>(running.process_id), 0), 0);

  ASSERT_TRUE(s.remove());
  EXPECT_EQ(manager_->open("AmneziaWGTunnel$T").error().code, kErrorServiceDoesNotExist);
  EXPECT_FALSE(fs::exists(dir_ / "state" / "AmneziaWGTunnel$T.service"));
}

TEST_F(PosixServiceManagerTest, AServiceThatEndsBeforeRunningIsStoppedWithAnExitCode) {
  struct Case {
    const char* label;
    std::vector<std::string> command;
    std::uint32_t win32;
    std::uint32_t specific;
  };
  const std::vector<Case> cases = {
      {"exits at once", {"/bin/sh", "-c", "exit 3"}, 1067, 0},
      {"reports its own failure", {"/bin/sh", "-c", "echo '1 7' >&$TOVRA_SERVICE_STATUS_FD; exit 1"}, 1066, 7},
      {"a program that is not there", {"/nonexistent/helper"}, 1067, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto created = manager_->create(spec(c.command));
    ASSERT_TRUE(created);
    ASSERT_TRUE((*created)->start());
    EXPECT_EQ(wait_until(**created, ServiceState::stopped), ServiceState::stopped);
    const ServiceStatus st = *(*created)->query();
    EXPECT_EQ(st.win32_exit_code, c.win32);
    EXPECT_EQ(st.service_exit_code, c.specific);
    ASSERT_TRUE((*created)->remove());
  }
}

TEST_F(PosixServiceManagerTest, AProgramWhoseDigestChangedIsNotStarted) {
  const fs::path marker = dir_ / "ran";
  const std::vector<std::string> command = {"/bin/sh", "-c", "touch '" + marker.string() + "'"};
  ServiceSpec changed = spec(command);
  changed.program_sha256 = std::string(64, '0');
  auto created = manager_->create(changed);
  ASSERT_TRUE(created);
  ASSERT_TRUE((*created)->start());
  EXPECT_EQ(wait_until(**created, ServiceState::stopped), ServiceState::stopped);
  EXPECT_EQ((*created)->query()->win32_exit_code, kErrorInvalidImageHash);
  EXPECT_FALSE(fs::exists(marker));
  ASSERT_TRUE((*created)->remove());

  // The recorded digest of the program itself: it runs.
  ServiceSpec same = spec(command);
  same.program_sha256 = text::hex_lower(platform::sha256(tovra::test::read_all("/bin/sh")));
  created = manager_->create(same);
  ASSERT_TRUE(created);
  ASSERT_TRUE((*created)->start());
  EXPECT_EQ(wait_until(**created, ServiceState::stopped), ServiceState::stopped);
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(PosixServiceManagerTest, ARunningServiceMarkedForDeletionGoesWhenItStops) {
  auto created = manager_->create(spec(kWellBehaved));
  ASSERT_TRUE(created);
  Service& s = **created;
  ASSERT_TRUE(s.start());
  ASSERT_EQ(wait_until(s, ServiceState::running), ServiceState::running);
  ASSERT_TRUE(s.remove());
  EXPECT_EQ(s.remove().error().code, kErrorServiceMarkedForDelete);
  EXPECT_EQ(manager_->create(spec(kWellBehaved)).error().code, kErrorServiceMarkedForDelete);
  EXPECT_EQ(s.query()->state, ServiceState::running);
  ASSERT_TRUE(s.stop());
  for (int i = 0; i < 200 && fs::exists(dir_ / "state" / "AmneziaWGTunnel$T.service"); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(manager_->open("AmneziaWGTunnel$T").error().code, kErrorServiceDoesNotExist);
  EXPECT_TRUE(manager_->create(spec(kWellBehaved)));
}

TEST_F(PosixServiceManagerTest, AServiceWhoseSupervisorDiedReadsAsStoppedAndIsEnded) {
  auto created = manager_->create(spec(kWellBehaved));
  ASSERT_TRUE(created);
  Service& s = **created;
  ASSERT_TRUE(s.start());
  ASSERT_EQ(wait_until(s, ServiceState::running), ServiceState::running);
  const pid_t service_pid = static_cast<pid_t>(s.query()->process_id);
  const pid_t supervisor = ::getpgid(service_pid) > 0 ? ::getsid(service_pid) : 0;
  ASSERT_GT(supervisor, 0);
  ASSERT_EQ(::kill(supervisor, SIGKILL), 0);
  EXPECT_EQ(wait_until(s, ServiceState::stopped), ServiceState::stopped);
  EXPECT_EQ(s.query()->win32_exit_code, 1067u);
  // The service process got its parent's death signal.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ::kill(service_pid, 0) != 0;
    if (!gone) std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace tovra::platform
