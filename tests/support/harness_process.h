#pragma once
// The tovra-harness program driven through pipes: requests go in as JSON
// lines with fresh ids, and the output lines are sorted into replies (by id)
// and pushed events. Destroying it closes the input, reads the output to its
// end and reaps the program. Linux only (posix_spawn).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/reader.h"
#include "common/json/value.h"

extern char** environ;

namespace tovra::test {

namespace fs = std::filesystem;

// Only a broken harness makes a read wait this long; the guard turns the
// hang into a failure and measures nothing.
constexpr int kHangGuardMs = 60000;

class HarnessProcess {
 public:
  HarnessProcess(const std::string& program_path, const fs::path& data_dir) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << errno;
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string program = program_path;
    std::string dir = data_dir.string();
    char* argv[] = {program.data(), dir.data(), nullptr};
    const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    if (spawned != 0) {
      ADD_FAILURE() << "posix_spawn " << program << ": " << spawned;
      pid_ = -1;
    }
  }

  virtual ~HarnessProcess() {
    close_input();
    while (read_line()) {
    }
    if (from_child_ >= 0) ::close(from_child_);
    if (pid_ > 0) exit_code();
  }

  HarnessProcess(const HarnessProcess&) = delete;
  HarnessProcess& operator=(const HarnessProcess&) = delete;

  void send(std::string line) {
    line += '\n';
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(to_child_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0) << "the harness stopped reading";
      done += static_cast<std::size_t>(n);
    }
  }

  void close_input() {
    if (to_child_ >= 0) ::close(to_child_);
    to_child_ = -1;
  }

  // The next output line; nothing once the output has ended.
  std::optional<std::string> read_line() {
    while (true) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      if (from_child_ < 0) return std::nullopt;
      pollfd p{from_child_, POLLIN, 0};
      const int ready = ::poll(&p, 1, kHangGuardMs);
      if (ready == 0) {
        ADD_FAILURE() << "the harness wrote nothing for " << kHangGuardMs << " ms";
        ::kill(pid_, SIGKILL);
      }
      char chunk[4096];
      const ssize_t n = ::read(from_child_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(from_child_);
        from_child_ = -1;
        if (!buffer_.empty()) ADD_FAILURE() << "unterminated last line: " << buffer_;
        return std::nullopt;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Sorts one output line into events and replies.
  void take(const std::string& line) {
    auto value = json::parse(line);
    ASSERT_TRUE(value && value->is_object()) << line;
    if (value->get("event") != nullptr) {
      events.push_back(std::move(*value));
    } else if (const json::Value* id = value->get("id"); id != nullptr && id->kind() == json::Kind::Unsigned) {
      replies[id->as_unsigned()] = std::move(*value);
    } else {
      ADD_FAILURE() << "a reply without the request's id: " << line;
    }
  }

  // Sends one request with a fresh id and returns its reply object.
  json::Value request(std::string_view cmd, std::string_view args_json = "{}") {
    const std::uint64_t id = start(cmd, args_json);
    return reply_to(id);
  }

  std::uint64_t start(std::string_view cmd, std::string_view args_json = "{}") {
    const std::uint64_t id = next_id_++;
    std::string line = R"({"id":)" + std::to_string(id) + R"(,"cmd":)";
    json::write_string(line, cmd);
    line += R"(,"args":)";
    line += args_json;
    line += '}';
    send(line);
    return id;
  }

  json::Value reply_to(std::uint64_t id) {
    while (!replies.contains(id)) {
      const auto line = read_line();
      if (!line) {
        ADD_FAILURE() << "the output ended before the reply to request " << id;
        return nullptr;
      }
      take(*line);
    }
    return replies[id];
  }

  int exit_code() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::vector<json::Value> events;
  std::map<std::uint64_t, json::Value> replies;

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffer_;
  std::uint64_t next_id_ = 1;
};

}  // namespace tovra::test
