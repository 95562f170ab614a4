#include <dirent.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "platform/platform.h"
#include "tests/support/fakecore/fakecore.h"

extern char** environ;

namespace tovra::fakecore {
namespace {

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

void write_out(const std::string& bytes) { write_all(1, bytes); }
void write_err(const std::string& bytes) { write_all(2, bytes); }

std::int64_t spawn_detached(const std::vector<std::string>& args) {
  std::string self = platform::current_executable_path().value_or("").string();
  std::vector<std::string> storage = args;
  std::vector<char*> argv{self.data()};
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

std::string list_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return "";
  const int own = ::dirfd(dir);
  std::vector<int> fds;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  std::string line;
  for (int fd : fds) line += (line.empty() ? "" : " ") + std::to_string(fd);
  return line;
}

}  // namespace tovra::fakecore

int main(int argc, char** argv) {
  return tovra::fakecore::run(std::vector<std::string>(argv + 1, argv + argc));
}
