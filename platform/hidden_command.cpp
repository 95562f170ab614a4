#include "platform/hidden_command.h"

#include <chrono>
#include <thread>

namespace tovra::platform {

namespace {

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

  // Waits on the child itself, so its end is seen at once.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto status = left.count() > 0 ? child.wait_for(left) : child.try_wait();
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
    if (std::chrono::steady_clock::now() >= deadline) {
      child.kill_tree();
      join_readers();
      return fail(command_timed_out_text(limit));
    }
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
