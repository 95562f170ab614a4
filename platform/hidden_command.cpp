#include "platform/hidden_command.h"

#include <thread>

namespace tovra::platform {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(40);

Result<CommandOutput> collect(Result<ChildProcess> started, std::chrono::nanoseconds limit) {
  if (!started) return fail(std::move(started).error());
  ChildProcess child = std::move(*started);
  std::string out_bytes, err_bytes;
  std::thread out_reader([&out_bytes, pipe = child.take_stdout()]() mutable { out_bytes = read_to_end(pipe); });
  std::thread err_reader([&err_bytes, pipe = child.take_stderr()]() mutable { err_bytes = read_to_end(pipe); });
  auto join_readers = [&] {
    out_reader.join();
    err_reader.join();
  };

  const auto started_at = std::chrono::steady_clock::now();
  for (;;) {
    auto status = child.try_wait();
    if (!status) {
      // The child cannot be asked about, so it is ended rather than left
      // behind with readers nobody joins.
      child.kill_tree();
      join_readers();
      return fail(std::move(status).error());
    }
    if (*status) {
      child.kill_tree();  // what it left in its group; the root has exited already
      join_readers();
      return CommandOutput{std::move(out_bytes), std::move(err_bytes), **status};
    }
    if (std::chrono::steady_clock::now() - started_at >= limit) {
      child.kill_tree();
      join_readers();
      return fail(command_timed_out_text(limit));
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

ProcessCommand hidden(ProcessCommand command) {
  command.out = OutputTarget::pipe();
  command.err = OutputTarget::pipe();
  return command;
}

}  // namespace

std::string command_timed_out_text(std::chrono::nanoseconds limit) {
  return "command timed out after " +
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()) + " ms";
}

Result<CommandOutput> run_hidden_command(ProcessCommand command, std::chrono::nanoseconds limit) {
  return collect(start_process(hidden(std::move(command))), limit);
}

Result<CommandOutput> run_hidden_command(ProcessCommand command, const ExecutableFile& verified,
                                         std::chrono::nanoseconds limit) {
  return collect(start_process(hidden(std::move(command)), verified), limit);
}

}  // namespace tovra::platform
