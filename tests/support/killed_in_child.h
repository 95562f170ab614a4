#pragma once
// Crash tests on POSIX: a body runs in a forked child that some step of it
// ends with SIGKILL, as a power cut or a killed process would.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace tovra::test {

// Runs `body` in a child process and tells whether SIGKILL ended it.
template <class Body>
bool killed_in_child(Body&& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);  // reaching here means the kill point was never hit
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace tovra::test
