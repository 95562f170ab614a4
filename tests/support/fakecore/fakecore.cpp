// Modes (the first argument):
//   echo-args ARG...          each argument on a line of its own
//   crash MESSAGE CODE        MESSAGE on standard error, then exit CODE
//   exit-after MS CODE        sleep MS, then exit CODE
//   hang                      never exits, never listens, writes nothing
//   spew OUT_LINES ERR_LINES  numbered lines ("o1\n", "e1\n", ...) on both
//                             streams, interleaved, then exit 0
//   raw-bytes LONG            bytes that are not UTF-8 (NUL, FF FE, a lone
//                             continuation byte), then one line of LONG 'x'
//   grandchild exit|hang      starts "hang" sharing our streams, prints
//                             "grandchild PID", then exits 0 or hangs
//   list-fds                  the open descriptors ("0 1 2")
//   cwd                       the working folder
//   parent-of-hang            starts "hang" through the process runner from a
//                             thread that then ends, prints "child alive PID"
//                             when it still runs 300 ms later, then hangs

#include "tests/support/fakecore/fakecore.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "platform/platform.h"
#include "platform/process.h"

namespace tovra::fakecore {
namespace {

[[noreturn]] void hang() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

int to_int(const std::string& s) { return std::atoi(s.c_str()); }

int parent_of_hang() {
  std::optional<platform::ChildProcess> child;
  std::string error;
  std::thread starter([&] {
    platform::ProcessCommand command;
    command.program = platform::current_executable_path().value_or("");
    command.args = {"hang"};
    command.out = platform::OutputTarget::inherit();
    command.err = platform::OutputTarget::inherit();
    auto started = platform::start_process(command);
    if (started) {
      child.emplace(std::move(*started));
    } else {
      error = started.error().message;
    }
  });
  starter.join();
  if (!child) {
    write_out("start failed: " + error + "\n");
    return 3;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto status = child->try_wait();
  if (status && !*status) {
    write_out("child alive " + std::to_string(child->pid()) + "\n");
  } else {
    write_out("child gone\n");
  }
  hang();
}

}  // namespace

int run(const std::vector<std::string>& args) {
  const std::string mode = args.empty() ? "" : args[0];
  const auto arg = [&](std::size_t i) { return i < args.size() ? args[i] : std::string(); };
  if (mode == "echo-args") {
    for (std::size_t i = 1; i < args.size(); ++i) write_out(args[i] + "\n");
    return 0;
  }
  if (mode == "crash") {
    write_err(arg(1) + "\n");
    return to_int(arg(2));
  }
  if (mode == "exit-after") {
    std::this_thread::sleep_for(std::chrono::milliseconds(to_int(arg(1))));
    return to_int(arg(2));
  }
  if (mode == "hang") hang();
  if (mode == "spew") {
    const int out_lines = to_int(arg(1)), err_lines = to_int(arg(2));
    for (int i = 1; i <= std::max(out_lines, err_lines); ++i) {
      if (i <= out_lines) write_out("o" + std::to_string(i) + "\n");
      if (i <= err_lines) write_err("e" + std::to_string(i) + "\n");
    }
    return 0;
  }
  if (mode == "raw-bytes") {
    write_out(std::string("a\0b\xff\xfe\n\x80z\n", 9));
    write_out(std::string(static_cast<std::size_t>(to_int(arg(1))), 'x') + "\n");
    return 0;
  }
  if (mode == "grandchild") {
    const std::int64_t pid = spawn_detached({"hang"});
    write_out("grandchild " + std::to_string(pid) + "\n");
    if (arg(1) == "hang") hang();
    return 0;
  }
  if (mode == "list-fds") {
    write_out(list_descriptors() + "\n");
    return 0;
  }
  if (mode == "parent-of-hang") return parent_of_hang();
  if (mode == "cwd") {
    const std::u8string cwd = std::filesystem::current_path().u8string();
    write_out(std::string(cwd.begin(), cwd.end()) + "\n");
    return 0;
  }
  write_err("fakecore: unknown mode '" + mode + "'\n");
  return 2;
}

}  // namespace tovra::fakecore
