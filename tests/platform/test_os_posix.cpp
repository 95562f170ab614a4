/*
 * Starts a child process with posix_spawn and waits for its exit code, and finds programs that sit
 * beside the running test binary.
 */
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "platform/platform.h"
#include "tests/platform/test_os.h"

extern char** environ;

namespace tovra::test {

int run_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& extra_env) {
  std::vector<std::string> argv_storage{program.string()};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into the strings, so argv_storage must not change from here until the
  // spawn.
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_storage(extra_env);
  // Inherited entries follow the extra ones because getenv commonly returns the first match.
  for (char** e = environ; *e != nullptr; ++e) env_storage.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // A signal can interrupt the wait while the child still runs, so only other errors give up.
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::filesystem::path sibling_program(const std::string& name) {
  return platform::current_executable_path().value_or("").parent_path() / name;
}

void remove_test_registry_key(std::string_view) {}

}  // namespace tovra::test
