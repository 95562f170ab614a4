#pragma once
// Child processes. A program is started from its path and an argument list,
// never through a shell, with only the handles meant for it, and in a
// kill-on-close group of its own: a process group with a parent-death signal
// on Linux, a job object that ends its processes when its last handle closes
// on Windows. Ending a child always ends its whole tree before the root is
// released, because a tree kill after the root is gone may find nothing (or
// someone else's processes under a reused id).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/result.h"
#include "platform/executable_file.h"

namespace tovra::platform {

// Where one output stream of the child goes.
struct OutputTarget {
  enum class Kind { discard, pipe, append_file, inherit };
  Kind kind = Kind::discard;
  std::filesystem::path file;  // append_file: created when missing

  static OutputTarget discard() { return {}; }
  static OutputTarget pipe() { return {Kind::pipe, {}}; }
  static OutputTarget append_to(std::filesystem::path path) { return {Kind::append_file, std::move(path)}; }
  static OutputTarget inherit() { return {Kind::inherit, {}}; }
};

struct ProcessCommand {
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program itself
  std::optional<std::filesystem::path> working_dir;
  OutputTarget out;
  OutputTarget err;
  bool inherit_stdin = false;  // otherwise the null device
  // Variables set in the child's environment (replacing ones of the same
  // name; on Windows names compare without regard to case); the rest is
  // this process's environment.
  std::vector<std::pair<std::string, std::string>> environment;
  // POSIX: when this program dies, the child is asked to end (SIGTERM) and
  // may clean up (a core takes its routes and policy rules away), instead
  // of being killed outright (SIGKILL). Windows: the job ends it either way.
  bool ask_to_end_on_parent_death = false;
  // POSIX, for a start of a verified program: whether the child may have
  // CAP_NET_ADMIN. Only a program that makes the tunnel interface (sing-box
  // in TUN mode, the tunnel helper and its engine) is given it: raised into
  // its ambient set when this program holds it. Every other child has it
  // taken from its ambient, inheritable and bounding sets, so that it has
  // none even when this program runs as root (a root run without
  // CAP_SETPCAP, which cannot take it from the bounding set, fails the
  // start). Windows: the child gets this program's token either way.
  bool network_admin = false;
};

// How a child ended. On Windows `code` is the 32-bit exit code; on POSIX the
// exit code, or the signal number when `signaled`.
struct ExitStatus {
  std::uint32_t code = 0;
  bool signaled = false;

  bool success() const { return !signaled && code == 0; }
  // "exit code: 1"; a code with its high bit set (an unhandled exception) in
  // hexadecimal, "exit code: 0xc0000005"; "signal: 9" for a signal.
  std::string text() const;
  bool operator==(const ExitStatus&) const = default;
};

// The read end of a child's output pipe; closed on destruction.
class PipeReader {
 public:
  PipeReader() = default;
  explicit PipeReader(std::intptr_t native) : native_(native) {}
  PipeReader(PipeReader&& other) noexcept;
  PipeReader& operator=(PipeReader&& other) noexcept;
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader() { close(); }

  bool valid() const { return native_ != -1; }
  // Blocks until some bytes are there: their count, 0 at the end of input
  // (every writer closed). Interrupted reads are repeated.
  Result<std::size_t> read_some(std::span<char> buffer);
  void close();

 private:
  std::intptr_t native_ = -1;  // fd or HANDLE
};

// A started child. Destroying it (or kill_tree) ends the whole group.
class ChildProcess {
 public:
  struct Impl;
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();

  std::int64_t pid() const;
  // Without waiting: the exit status once the root process has exited.
  Result<std::optional<ExitStatus>> try_wait();
  // Waits up to `limit` for the root to exit.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);
  // Ends the root process only (SIGKILL / TerminateProcess); what it
  // started stays in the group until kill_tree.
  void terminate();
  // Asks the root process to end by itself (SIGTERM), so that it can take
  // back what it set up (a TUN program's routing rules). False where the
  // system has no such request for a windowless child (Windows): there the
  // caller ends the tree at once.
  bool ask_to_end();
  // Ends every process of the group, then waits for and releases the root.
  // Errors are ignored: there is nothing left to do about them.
  void kill_tree();

  // The read ends of piped streams; each can be taken once.
  PipeReader take_stdout();
  PipeReader take_stderr();

 private:
  std::unique_ptr<Impl> impl_;
};

// Starts `command.program`. Error: the system's text for the failure.
Result<ChildProcess> start_process(const ProcessCommand& command);
// Starts the very file that `verified` holds open (the bytes that were
// checked), with `command.program` only as the name the child sees.
Result<ChildProcess> start_process(const ProcessCommand& command, const ExecutableFile& verified);

// A thread that copies the pipe's bytes to `sink` as they come, until the end
// of input, a read error, or `sink` answering false; then closes the pipe.
std::thread start_output_pump(PipeReader reader, std::function<bool(std::string_view)> sink);

// Reads the pipe to its end; a read error keeps what came before it.
std::string read_to_end(PipeReader& reader);

}  // namespace tovra::platform
