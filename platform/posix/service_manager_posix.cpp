// The helper's own service manager on Linux.
//
// State folder (owner-only): per service "<name>.service" (the record: the
// display name, the command line, whether it is marked for deletion) and
// "<name>.status" (state, process ids, exit codes), each replaced durably as
// a whole. "<name>.log" takes the service's output.
//
// A start forks a supervisor (detached: its own session, orphaned to init)
// that starts the command line with a pipe for the service's reports
// (TOVRA_SERVICE_STATUS_FD), writes each reported state into the status
// file, and on the service's exit records "stopped" with its exit code and,
// for a service marked for deletion, removes its files. The status records
// the boot it was written in and, for the supervisor and the service
// process, when each began and what file it runs: the folder outlives a
// crash and a reboot, and the kernel hands process ids out again. A status
// that says the service runs while its supervisor is not that very process
// of this boot reads as stopped, and its process record is removed. A stop
// control is SIGTERM to the service process, sent through a pidfd that is
// checked against the recorded process after it is taken.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

#include "common/text/text.h"
#include "platform/platform.h"
#include "platform/posix/process_identity.h"
#include "platform/posix/unique_fd.h"
#include "platform/service_manager.h"
#include "platform/sha256_stream.h"

extern char** environ;

namespace tovra::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStatusFdVariable = "TOVRA_SERVICE_STATUS_FD";
constexpr std::uint32_t kErrorServiceAlreadyRunning = 1056;
constexpr std::uint32_t kErrorServiceNotActive = 1062;
constexpr std::uint32_t kErrorProcessAborted = 1067;

std::unexpected<ServiceError> service_fail(std::uint32_t code, std::string text) {
  return std::unexpected<ServiceError>(ServiceError{code, std::move(text)});
}

struct Record {
  std::string display_name;
  std::vector<std::string> command_line;
  std::string program_sha256;
  bool deleted = false;
};

struct StoredStatus {
  ServiceStatus status;
  pid_t supervisor = 0;
  // The boot the ids belong to, and the processes they named then.
  std::string boot_id;
  ProcessIdentity supervisor_identity;
  ProcessIdentity process_identity;
};

std::string record_text(const Record& r) {
  std::string out = "display " + r.display_name + "\n";
  out += r.deleted ? "deleted 1\n" : "deleted 0\n";
  if (!r.program_sha256.empty()) out += "sha256 " + r.program_sha256 + "\n";
  for (const std::string& arg : r.command_line) out += "arg " + arg + "\n";
  return out;
}

std::optional<Record> parse_record(const std::string& text) {
  Record r;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("display ")) r.display_name = line.substr(8);
    else if (line == "deleted 1") r.deleted = true;
    else if (line.starts_with("sha256 ")) r.program_sha256 = line.substr(7);
    else if (line.starts_with("arg ")) r.command_line.push_back(line.substr(4));
  }
  if (r.command_line.empty()) return std::nullopt;
  return r;
}

std::string identity_text(const ProcessIdentity& id) {
  return std::to_string(id.start_ticks) + " " + std::to_string(id.image_device) + " " + std::to_string(id.image_inode);
}

// One line: state, process id, supervisor id, the two exit codes, the
// accepted controls, the boot id ("-" when unknown), then start tick, image
// device and image inode of the supervisor and of the service process. A
// line of an older helper without the last fields names no process of this
// boot.
std::string status_text(const StoredStatus& s) {
  return std::to_string(static_cast<std::uint32_t>(s.status.state)) + " " + std::to_string(s.status.process_id) +
         " " + std::to_string(s.supervisor) + " " + std::to_string(s.status.win32_exit_code) + " " +
         std::to_string(s.status.service_exit_code) + " " + std::to_string(s.status.controls_accepted) + " " +
         (s.boot_id.empty() ? std::string("-") : s.boot_id) + " " + identity_text(s.supervisor_identity) + " " +
         identity_text(s.process_identity) + "\n";
}

StoredStatus parse_status(const std::string& text) {
  StoredStatus s;
  std::istringstream in(text);
  std::uint32_t state = 1;
  long pid = 0;
  long supervisor = 0;
  in >> state >> pid >> supervisor >> s.status.win32_exit_code >> s.status.service_exit_code >>
      s.status.controls_accepted;
  if (state < 1 || state > 7) state = 1;
  s.status.state = static_cast<ServiceState>(state);
  s.status.process_id = static_cast<std::uint32_t>(pid);
  s.supervisor = static_cast<pid_t>(supervisor);
  std::string boot;
  if (in >> boot && boot != "-") s.boot_id = boot;
  for (ProcessIdentity* id : {&s.supervisor_identity, &s.process_identity}) {
    in >> id->start_ticks >> id->image_device >> id->image_inode;
  }
  if (!in) {
    s.boot_id.clear();
    s.supervisor_identity = {};
    s.process_identity = {};
  }
  return s;
}

Status write_whole(const fs::path& path, const std::string& text) {
  return write_file_replacing(path, text, FileAccess::OwnerOnly);
}

// SHA-256 (hex) of what the descriptor reads from its start.
std::string digest_of(int fd) {
  Sha256Stream sha;
  char buf[65536];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    sha.update(std::span<const char>(buf, static_cast<std::size_t>(n)));
  }
  ::lseek(fd, 0, SEEK_SET);
  return text::hex_lower(sha.finish());
}

// Whether the recorded supervisor still runs: the same process of this
// boot, not merely a process under its id.
bool supervisor_runs(const StoredStatus& s) {
  const std::string boot = current_boot_id();
  if (boot.empty() || s.boot_id != boot || s.supervisor <= 0) return false;
  return process_identity(s.supervisor) == s.supervisor_identity;
}

// Identity of the file a descriptor reads, as a process running it shows it.
ProcessIdentity image_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  return ProcessIdentity{0, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

constexpr std::uint32_t kControlsStopShutdown = 0x1 | 0x4;

// The exit code the service reported before it ended, if it did.
struct ReportedEnd {
  bool reported = false;
  std::uint32_t code = 0;
};

class PosixService final : public Service {
 public:
  PosixService(fs::path dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {}

  ServiceResult<ServiceStatus> query() override { return current().status; }

  ServiceResult<ServiceStatus> stop() override {
    const StoredStatus now = current();
    if (now.status.state == ServiceState::stopped) {
      return service_fail(kErrorServiceNotActive, "the service has not been started");
    }
    // Only the recorded process, pinned before it is looked at again.
    if (now.status.process_id != 0) {
      signal_pinned(pin_process(static_cast<pid_t>(now.status.process_id), now.process_identity), SIGTERM);
    }
    ServiceStatus answer = now.status;
    answer.state = ServiceState::stop_pending;
    return answer;
  }

  ServiceResult<void> start() override;

  ServiceResult<void> remove() override {
    std::optional<Record> r = record();
    if (!r) return service_fail(kErrorServiceDoesNotExist, "the service does not exist");
    if (r->deleted) return service_fail(kErrorServiceMarkedForDelete, "the service has been marked for deletion");
    r->deleted = true;
    if (const Status w = write_whole(record_path(), record_text(*r)); !w) return service_fail(kErrorAccessDenied, w.error().message);
    (void)query();  // a stopped service goes at once
    return {};
  }

  std::optional<Record> record() const {
    const Result<std::string> text = read_file(record_path());
    if (!text) return std::nullopt;
    return parse_record(*text);
  }

 private:
  fs::path record_path() const { return dir_ / (name_ + ".service"); }
  fs::path status_path() const { return dir_ / (name_ + ".status"); }
  fs::path log_path() const { return dir_ / (name_ + ".log"); }

  StoredStatus stored() const {
    const Result<std::string> text = read_file(status_path());
    return text ? parse_status(*text) : StoredStatus{};
  }

  // The status as it stands: one whose supervisor is gone (or is not the
  // process recorded, in this boot) is stopped, and its process ids are
  // dropped from the file, so no later call takes them for the service's.
  StoredStatus current() {
    StoredStatus s = stored();
    if (s.status.state != ServiceState::stopped && !supervisor_runs(s)) {
      s = StoredStatus{};
      s.status = ServiceStatus{ServiceState::stopped, 0, 0, kErrorProcessAborted, 0};
      (void)write_whole(status_path(), status_text(s));
    }
    if (s.status.state == ServiceState::stopped) collect_if_deleted();
    return s;
  }

  void collect_if_deleted() {
    const std::optional<Record> r = record();
    if (!r || !r->deleted) return;
    std::error_code ec;
    fs::remove(record_path(), ec);
    fs::remove(status_path(), ec);
  }

  [[noreturn]] void supervise(const Record& r);
  ReportedEnd follow_reports(int reports, StoredStatus& s);

  fs::path dir_;
  std::string name_;
};

// Detached from the caller: its output, its session, its signals.
void detach_from_caller(const fs::path& log_path) {
  ::setsid();
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  ::dup2(null_fd, 0);
  ::dup2(log_fd >= 0 ? log_fd : null_fd, 1);
  ::dup2(log_fd >= 0 ? log_fd : null_fd, 2);
  // Nothing of the caller's stays open here (a pipe its own caller reads to
  // the end, above all).
  ::close_range(3, ~0U, 0);
  for (const int number : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) ::signal(number, SIG_IGN);
}

// In the service's process: the program opened as `program` runs with the
// report pipe's writing end named in its environment; the exec closes the
// writing end of `exec_done`, which tells the supervisor it has happened.
[[noreturn]] void run_service_program(int program, const int reports[2], const int exec_done[2],
                                      const std::vector<std::string>& command_line) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  for (const int number : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) ::signal(number, SIG_DFL);
  ::close(reports[0]);
  ::close(exec_done[0]);
  const int fd = ::dup(reports[1]);  // without close-on-exec
  ::setenv(kStatusFdVariable, std::to_string(fd).c_str(), 1);
  std::vector<char*> argv;
  for (const std::string& a : command_line) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::fexecve(program, argv.data(), environ);
  ::_exit(127);
}

// The status the service ended in: its reported code, else a clean exit or
// an abort (a crash, a kill, a start that failed, said nothing).
void record_end(ServiceStatus& status, pid_t child, int wait_status, const ReportedEnd& end) {
  status.state = ServiceState::stopped;
  status.controls_accepted = 0;
  status.process_id = 0;
  if (child <= 0) {
    status.win32_exit_code = kErrorProcessAborted;
  } else if (end.reported) {
    status.win32_exit_code = end.code == 0 ? 0 : kErrorServiceSpecificError;
    status.service_exit_code = end.code;
  } else if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) {
    status.win32_exit_code = 0;
  } else {
    status.win32_exit_code = kErrorProcessAborted;
  }
}

void PosixService::supervise(const Record& r) {
  detach_from_caller(log_path());
  StoredStatus s;
  s.supervisor = ::getpid();
  s.boot_id = current_boot_id();
  s.supervisor_identity = process_identity(s.supervisor).value_or(ProcessIdentity{});
  s.status.state = ServiceState::start_pending;
  int reports[2];
  int exec_done[2];
  if (::pipe2(reports, O_CLOEXEC) != 0 || ::pipe2(exec_done, O_CLOEXEC) != 0) ::_exit(1);
  // The program is opened once: its digest is checked on these bytes, and
  // these bytes are what runs.
  const int program = ::open(r.command_line[0].c_str(), O_RDONLY | O_CLOEXEC);
  if (program < 0 || (!r.program_sha256.empty() && digest_of(program) != r.program_sha256)) {
    s.status = ServiceStatus{ServiceState::stopped, 0, 0, program < 0 ? kErrorProcessAborted : kErrorInvalidImageHash, 0};
    (void)write_whole(status_path(), status_text(s));
    collect_if_deleted();
    ::_exit(0);
  }
  const pid_t child = ::fork();
  if (child == 0) run_service_program(program, reports, exec_done, r.command_line);
  ::close(reports[1]);
  ::close(exec_done[1]);
  if (child > 0) {
    // The exec closes the child's end: from then on the child runs the
    // program, and that is the process the record names.
    char byte = 0;
    while (::read(exec_done[0], &byte, 1) < 0 && errno == EINTR) {
    }
    s.process_identity = image_of(program);
    s.process_identity.start_ticks = process_start_ticks(child).value_or(0);
  }
  ::close(exec_done[0]);
  ::close(program);
  s.status.process_id = child > 0 ? static_cast<std::uint32_t>(child) : 0;
  (void)write_whole(status_path(), status_text(s));

  const ReportedEnd end = child > 0 ? follow_reports(reports[0], s) : ReportedEnd{};
  int wait_status = 0;
  while (child > 0 && ::waitpid(child, &wait_status, 0) < 0 && errno == EINTR) {
  }
  record_end(s.status, child, wait_status, end);
  (void)write_whole(status_path(), status_text(s));
  collect_if_deleted();
  ::_exit(0);
}

// One report per line: "4" running, "3" stop pending, "1 CODE" stopped; the
// status file follows each change. Until the service closes the pipe.
ReportedEnd PosixService::follow_reports(int reports, StoredStatus& s) {
  ReportedEnd end;
  std::string pending;
  char buf[256];
  while (true) {
    const ssize_t n = ::read(reports, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t lf; (lf = pending.find('\n')) != std::string::npos; pending.erase(0, lf + 1)) {
      const std::string line = pending.substr(0, lf);
      if (line == "4") {
        s.status.state = ServiceState::running;
        s.status.controls_accepted = kControlsStopShutdown;
      } else if (line == "3") {
        s.status.state = ServiceState::stop_pending;
        s.status.controls_accepted = 0;
      } else if (line.starts_with("1 ")) {
        end.reported = true;
        end.code = static_cast<std::uint32_t>(text::parse_plus_decimal(line.substr(2), UINT32_MAX).value_or(1));
        continue;
      } else {
        continue;
      }
      (void)write_whole(status_path(), status_text(s));
    }
  }
  return end;
}

ServiceResult<void> PosixService::start() {
  const std::optional<Record> r = record();
  if (!r) return service_fail(kErrorServiceDoesNotExist, "the service does not exist");
  if (r->deleted) return service_fail(kErrorServiceMarkedForDelete, "the service has been marked for deletion");
  const ServiceResult<ServiceStatus> now = query();
  if (!now) return std::unexpected(now.error());
  if (now->state != ServiceState::stopped) return service_fail(kErrorServiceAlreadyRunning, "the service is already running");
  // The start-pending state is there before start() returns, as a caller
  // that queries right after expects.
  StoredStatus s;
  s.status.state = ServiceState::start_pending;
  const pid_t first = ::fork();
  if (first < 0) return service_fail(static_cast<std::uint32_t>(errno), os_error_text(errno));
  if (first == 0) {
    // The supervisor is the grandchild, so that it is nobody's child here.
    const pid_t second = ::fork();
    if (second == 0) supervise(*r);
    ::_exit(second < 0 ? 1 : 0);
  }
  int st = 0;
  while (::waitpid(first, &st, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return service_fail(kErrorProcessAborted, "the supervisor could not be started");
  // Wait (briefly) until the supervisor has written its first status.
  for (int i = 0; i < 200; ++i) {
    const Result<std::string> text = read_file(status_path());
    if (text && parse_status(*text).status.state != ServiceState::stopped) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {};
}

class PosixServiceManager final : public ServiceManager {
 public:
  explicit PosixServiceManager(fs::path dir) : dir_(std::move(dir)) {}

  ServiceResult<std::unique_ptr<Service>> open(std::string_view name) override {
    if (!valid_name(name)) return service_fail(kErrorServiceDoesNotExist, "the service does not exist");
    auto service = std::make_unique<PosixService>(dir_, std::string(name));
    if (!service->record()) return service_fail(kErrorServiceDoesNotExist, "the service does not exist");
    return std::unique_ptr<Service>(std::move(service));
  }

  ServiceResult<std::unique_ptr<Service>> create(const ServiceSpec& spec) override {
    if (!valid_name(spec.name) || spec.command_line.empty()) return service_fail(123, "the service name is invalid");
    for (const std::string& part : spec.command_line) {
      if (part.find('\n') != std::string::npos || part.find('\0') != std::string::npos) {
        return service_fail(87, "the command line holds a line break");
      }
    }
    auto service = std::make_unique<PosixService>(dir_, spec.name);
    if (const std::optional<Record> old = service->record()) {
      if (old->deleted) return service_fail(kErrorServiceMarkedForDelete, "the service has been marked for deletion");
      return service_fail(kErrorServiceExists, "the service already exists");
    }
    Record r{spec.display_name, spec.command_line, spec.program_sha256, false};
    std::error_code ec;
    fs::remove(dir_ / (spec.name + ".status"), ec);
    if (const Status w = write_whole(dir_ / (spec.name + ".service"), record_text(r)); !w) {
      return service_fail(kErrorAccessDenied, w.error().message);
    }
    return std::unique_ptr<Service>(std::move(service));
  }

 private:
  static bool valid_name(std::string_view name) {
    return !name.empty() && name.size() <= 256 && name.find('/') == std::string_view::npos && name != "." &&
           name != ".." && !text::has_control_characters(name);
  }
  fs::path dir_;
};

std::atomic<bool> g_stop_requested{false};
void on_stop_signal(int) { g_stop_requested.store(true); }

class PosixServiceSession final : public ServiceSession {
 public:
  explicit PosixServiceSession(int fd) : fd_(fd) {}
  void report_running() override { say("4\n"); }
  void report_stopping() override { say("3\n"); }
  bool wait_for_stop(const std::function<bool()>& wake) override {
    while (!g_stop_requested.load()) {
      if (wake && wake()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }
  void say(const std::string& line) {
    const ssize_t n = ::write(fd_, line.data(), line.size());
    (void)n;
  }

 private:
  int fd_;
};

}  // namespace

ServiceResult<std::unique_ptr<ServiceManager>> connect_service_manager(const fs::path& state_dir) {
  if (::geteuid() != 0) return service_fail(kErrorAccessDenied, "the service manager needs root");
  std::error_code ec;
  fs::create_directories(state_dir, ec);
  if (ec) return service_fail(static_cast<std::uint32_t>(ec.value()), ec.message());
  struct stat st {};
  if (::lstat(state_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) {
    return service_fail(kErrorAccessDenied, "the service state folder is not root's own folder");
  }
  if ((st.st_mode & 077) != 0 && ::chmod(state_dir.c_str(), 0700) != 0) {
    return service_fail(kErrorAccessDenied, "the service state folder cannot be made owner-only");
  }
  return std::unique_ptr<ServiceManager>(std::make_unique<PosixServiceManager>(state_dir));
}

Status run_as_service(std::string_view name, const ServiceBody& body) {
  const std::optional<std::string> fd_text = get_env(kStatusFdVariable);
  const std::optional<std::uint64_t> fd = fd_text ? text::parse_plus_decimal(*fd_text, 1 << 20) : std::nullopt;
  if (!fd || ::fcntl(static_cast<int>(*fd), F_GETFD) < 0) {
    return fail("not started by the service manager (" + std::string(name) + ")");
  }
  ::unsetenv(kStatusFdVariable);
  ::fcntl(static_cast<int>(*fd), F_SETFD, FD_CLOEXEC);
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  PosixServiceSession session(static_cast<int>(*fd));
  std::uint32_t code = 1;
  try {
    code = body(session);
  } catch (...) {
    code = 1;
  }
  session.say("1 " + std::to_string(code) + "\n");
  ::close(static_cast<int>(*fd));
  if (code != 0) return fail("the service ended with code " + std::to_string(code));
  return ok();
}

}  // namespace tovra::platform
