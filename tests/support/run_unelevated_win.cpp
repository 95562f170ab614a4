// run-unelevated PROGRAM [ARGS...]: a test tool for Windows (Wine in CI). It
// runs PROGRAM with the plain token linked to this process's elevated one,
// as a user's programs run under UAC, with the same standard streams, and
// ends with its exit code. Wine starts every program elevated and shows
// every file as its user's own, and an elevated program trusts no place
// its user can change: tests of what runs from such places run unelevated
// through this. A process that is not elevated runs PROGRAM as it is.

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/text/path_text.h"
#include "platform/command_line.h"
#include "platform/standard_stream.h"

namespace {

// Wine runs a program given by its Unix path, as CTest gives it, as
// "Z:\..." (the root of the host).
std::string windows_path(std::string path) {
  if (path.empty() || path.front() != '/') return path;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return "Z:" + path;
}

std::wstring wide(const std::string& text) { return tovra::text::utf8_path(text).wstring(); }

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = tovra::platform::program_arguments(argc, argv);
  if (args.empty()) {
    std::fputs("usage: run-unelevated PROGRAM [ARGS...]\n", stderr);
    return 64;
  }
  const std::string program = windows_path(args.front());
  std::wstring command_line =
      wide(tovra::platform::build_command_line(program, std::vector<std::string>(args.begin() + 1, args.end())));

  HANDLE self = nullptr;
  HANDLE plain = nullptr;
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &self)) {
    TOKEN_ELEVATION elevation{};
    TOKEN_LINKED_TOKEN linked{};
    DWORD size = 0;
    // Only an elevated token's linked token is the plain one.
    if (::GetTokenInformation(self, TokenElevation, &elevation, sizeof elevation, &size) &&
        elevation.TokenIsElevated != 0 &&
        ::GetTokenInformation(self, TokenLinkedToken, &linked, sizeof linked, &size)) {
      ::DuplicateTokenEx(linked.LinkedToken, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary, &plain);
      ::CloseHandle(linked.LinkedToken);
    }
    ::CloseHandle(self);
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  const std::wstring application = wide(program);
  // No console of its own: its output goes to the streams given, and no
  // console host outlives it holding them.
  const DWORD flags = CREATE_NO_WINDOW;
  const BOOL started =
      plain != nullptr
          ? ::CreateProcessAsUserW(plain, application.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                                   nullptr, nullptr, &startup, &process)
          : ::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                             &startup, &process);
  if (plain != nullptr) ::CloseHandle(plain);
  if (!started) {
    std::fprintf(stderr, "run-unelevated: %s could not be started (error %lu)\n", program.c_str(), ::GetLastError());
    return 127;
  }
  ::CloseHandle(process.hThread);
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 1;
  ::GetExitCodeProcess(process.hProcess, &code);
  ::CloseHandle(process.hProcess);
  return static_cast<int>(code);
}
