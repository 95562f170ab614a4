#include "tests/support/net_namespace.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/hidden_command.h"

namespace tovra::test {

namespace {

// The tools from the system's own folders only.
std::filesystem::path tool(const std::string& name) {
  for (const char* folder : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    const std::filesystem::path candidate = std::filesystem::path(folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

testing::AssertionResult run_outside(const std::vector<std::string>& argv, std::string* output) {
  platform::ProcessCommand command;
  command.program = tool(argv.front());
  command.args.assign(argv.begin() + 1, argv.end());
  const auto done = platform::run_hidden_command(std::move(command), std::chrono::seconds(10));
  std::string line;
  for (const std::string& arg : argv) line += (line.empty() ? "" : " ") + arg;
  if (!done) return testing::AssertionFailure() << line << ": " << done.error().message;
  if (!done->status.success()) {
    return testing::AssertionFailure() << line << ": " << done->status.text() << "\n"
                                       << done->stdout_bytes << done->stderr_bytes;
  }
  if (output != nullptr) *output = done->stdout_bytes;
  return testing::AssertionSuccess();
}

}  // namespace

bool enter_loopback_only_namespace() {
  if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return up;
}

bool enter_private_wireguard_sockets() {
  std::error_code ec;
  // /var/run is a link to /run on most systems; the engines name the former:
  // WireGuard's in wireguard/, the AmneziaWG engine in amneziawg/.
  std::vector<std::filesystem::path> folders;
  for (const char* folder : {"/var/run/wireguard", "/var/run/amneziawg"}) {
    folders.push_back(std::filesystem::weakly_canonical(folder, ec));
    if (ec) return false;
    std::filesystem::create_directories(folders.back(), ec);
    if (ec) return false;
  }
  if (::unshare(CLONE_NEWNS) != 0) return false;
  // Nothing mounted here reaches the machine's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  for (const std::filesystem::path& folder : folders) {
    if (::mount("tovra-wireguard", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755") != 0) {
      return false;
    }
  }
  return true;
}

std::unique_ptr<NetNamespace> NetNamespace::create(std::string& why_not) {
  int fd = -1;
  int error = 0;
  // unshare moves only the calling thread, which ends right after; the
  // handle keeps the namespace.
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      error = errno;
      return;
    }
    fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (fd < 0) error = errno;
  }).join();
  if (fd < 0) {
    why_not = std::string("cannot make a network namespace (root is needed): ") + std::strerror(error);
    return nullptr;
  }
  std::unique_ptr<NetNamespace> made(new NetNamespace(fd));
  // Past this point a failure is the test's, not the machine's.
  if (const auto up = made->run({"ip", "link", "set", "lo", "up"}); !up) {
    ADD_FAILURE() << up.message();
    why_not = up.message();
    return nullptr;
  }
  return made;
}

std::unique_ptr<NetNamespace> NetNamespace::current(std::string& why_not) {
  const int fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why_not = std::string("cannot open this thread's network namespace: ") + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<NetNamespace>(new NetNamespace(fd));
}

NetNamespace::~NetNamespace() { ::close(fd_); }

std::string NetNamespace::path() const { return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_); }

std::vector<std::string> NetNamespace::command(const std::vector<std::string>& argv) const {
  std::vector<std::string> line{tool("nsenter").string(), "--net=" + path(), "--"};
  line.push_back(argv.front().find('/') == std::string::npos ? tool(argv.front()).string() : argv.front());
  line.insert(line.end(), argv.begin() + 1, argv.end());
  return line;
}

testing::AssertionResult NetNamespace::run(const std::vector<std::string>& argv) const {
  return run_outside(command(argv), nullptr);
}

testing::AssertionResult NetNamespace::run(const std::vector<std::string>& argv, std::string& output) const {
  return run_outside(command(argv), &output);
}

void NetNamespace::enter() const {
  if (::setns(fd_, CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "setns: %s\n", std::strerror(errno));
    std::abort();
  }
}

testing::AssertionResult link_veth(const NetNamespace& a, const NetNamespace& b, const VethPair& pair) {
  if (auto made = a.run({"ip", "link", "add", pair.name_a, "type", "veth", "peer", "name", pair.name_b, "netns", b.path()});
      !made) {
    return made;
  }
  for (const auto& [space, name, address] : {std::tuple{&a, pair.name_a, pair.address_a}, std::tuple{&b, pair.name_b, pair.address_b}}) {
    if (auto added = space->run({"ip", "address", "add", address, "dev", name}); !added) return added;
    if (auto up = space->run({"ip", "link", "set", name, "up"}); !up) return up;
  }
  return testing::AssertionSuccess();
}

}  // namespace tovra::test
