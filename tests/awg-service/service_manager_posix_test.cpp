// The helper's own service manager on Linux with real supervised processes.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "common/text/text.h"
#include "platform/platform.h"
#include "platform/posix/process_identity.h"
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

// A process of someone else's that a stale record's ids may name now.
class Decoy {
 public:
  Decoy() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Until it runs sleep, it is a copy of this test.
    for (int i = 0; i < 200 && process_identity(pid_) == process_identity(::getpid()); ++i) {
      std::this_thread::sleep_for(5ms);
    }
  }
  ~Decoy() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  bool alive() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

// The fields of a status line (see service_manager_posix.cpp): state,
// process id, supervisor id, two exit codes, controls, boot id, then start
// tick, image device and image inode of the supervisor and of the process.
std::vector<std::string> fields_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}
std::string line_of(const std::vector<std::string>& fields) {
  std::string out;
  for (const std::string& f : fields) out += (out.empty() ? "" : " ") + f;
  return out + "\n";
}

// The state folder outlives a crash and a reboot, and the kernel hands a
// process id out again: a record whose processes are gone reads as stopped
// and no signal reaches whoever holds their ids now, whatever the record
// still says.
TEST_F(PosixServiceManagerTest, AStaleRecordReadsAsStoppedAndNeverSignalsTheIdsNewOwner) {
  auto created = manager_->create(spec(kWellBehaved));
  ASSERT_TRUE(created);
  Service& s = **created;
  ASSERT_TRUE(s.start());
  ASSERT_EQ(wait_until(s, ServiceState::running), ServiceState::running);
  const fs::path status_file = dir_ / "state" / "AmneziaWGTunnel$T.status";
  const std::vector<std::string> real = fields_of(tovra::test::read_all(status_file));
  ASSERT_GE(real.size(), 6u) << tovra::test::read_all(status_file);
  // Ended as a crash ends it: the end is never written.
  const pid_t service_pid = static_cast<pid_t>(std::stol(real[1]));
  const pid_t supervisor = static_cast<pid_t>(std::stol(real[2]));
  ASSERT_EQ(::kill(supervisor, SIGKILL), 0);
  ::kill(service_pid, SIGKILL);
  for (int i = 0; i < 200 && (process_identity(supervisor) || process_identity(service_pid)); ++i) {
    std::this_thread::sleep_for(25ms);
  }

  const Decoy decoy;
  const std::string id = std::to_string(decoy.pid());
  const auto stale_record_is_stopped = [&](const char* name, const std::vector<std::string>& line) {
    SCOPED_TRACE(name);
    tovra::test::write_all(status_file, line_of(line));
    const auto st = s.query();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->state, ServiceState::stopped);
    EXPECT_EQ(st->process_id, 0u);
    const auto stopped = s.stop();
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(decoy.alive()) << "the id's new holder was signalled";
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().code, 1062u) << "a stopped service takes no stop control";
    // The stale ids are gone from the record.
    const std::vector<std::string> left = fields_of(tovra::test::read_all(status_file));
    EXPECT_TRUE(std::find(left.begin(), left.end(), id) == left.end()) << tovra::test::read_all(status_file);
  };
  std::vector<std::string> f = real;
  f[1] = f[2] = id;
  stale_record_is_stopped("its ids taken by another process", f);

  // The record's boot, and when each of its processes began and what it
  // ran, give them away however the ids match.
  ASSERT_EQ(real.size(), 13u) << line_of(real);
  const ProcessIdentity now = process_identity(decoy.pid()).value();
  const std::vector<std::string> decoy_identity = {std::to_string(now.start_ticks), std::to_string(now.image_device),
                                                   std::to_string(now.image_inode)};
  std::copy(decoy_identity.begin(), decoy_identity.end(), f.begin() + 7);
  std::copy(decoy_identity.begin(), decoy_identity.end(), f.begin() + 10);
  f[6] = "00000000-0000-4000-8000-000000000000";
  stale_record_is_stopped("the id's new holder, recorded in an earlier boot", f);
  f[6] = real[6];
  f[9] = f[12] = std::to_string(now.image_inode + 1);
  stale_record_is_stopped("the same start tick with another program", f);
  stale_record_is_stopped("a record of an older helper, without identities",
                          std::vector<std::string>(f.begin(), f.begin() + 6));
  // Restarted over the stale record: a service of its own, not the decoy.
  ASSERT_TRUE(s.start());
  ASSERT_EQ(wait_until(s, ServiceState::running), ServiceState::running);
  EXPECT_NE(s.query()->process_id, static_cast<std::uint32_t>(decoy.pid()));
  ASSERT_TRUE(s.stop());
  EXPECT_EQ(wait_until(s, ServiceState::stopped), ServiceState::stopped);
  EXPECT_TRUE(decoy.alive());
}

}  // namespace
}  // namespace tovra::platform
