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
//   env NAME...               each variable as "NAME=value", or "NAME unset"
//   parent-of-hang            starts "hang" through the process runner from a
//                             thread that then ends, prints "child alive PID"
//                             when it still runs 300 ms later, then hangs
//   serve PORT HOW DELAY_MS [USER PASS]
//                             after DELAY_MS listens on 127.0.0.1:PORT, prints
//                             "listening", and serves every connection: HOW is
//                             socks (a SOCKS5 greeting answer, with USER and
//                             PASS required when given), silent (accepts and
//                             never answers), close (closes at once),
//                             close-first (the first connection closed at
//                             once, later ones socks) or reply-0400 (answers
//                             04 00)
//   client ... --config FILE  a core's stand-in: serves socks on the port of
//   run -config FILE          FILE's first "127.0.0.1:PORT", else of its first
//   run -c FILE               "listen_port" (a sing-box inbound's), or never
//                             listens when FILE holds "never-listen", or
//                             ends at once as a core refused the TUN device
//                             (a warning and a FATAL line on standard error,
//                             exit 1) when it holds "exit-at-start", or as
//                             Hysteria 2 whose server refused it (a JSON fatal
//                             line quoting a password, exit 1) when it holds
//                             "sidecar-exits" and is not the check's copy
//                             ("lazy": true), which serves as above; "run"
//                             then plays Xray (why on standard output, exit
//                             23); a sing-box run (-c) of a FILE with
//                             "outbounds" judges it as its check does first,
//                             and ends with the check's FATAL line on a
//                             refusal
//   run -test -config FILE    an Xray test that refuses (accepts a FILE with
//                             "sidecar-exits"): version lines, then
//                             an error line quoting a password (for a FILE
//                             with "xhttpSettings", one whose chain ends in
//                             the XHTTP transport's build), exit 23
//   check -c FILE             a sing-box check that refuses: a coloured FATAL
//                             line naming FILE on standard error, exit 1;
//                             one that accepts (exit 0) when FILE holds
//                             "never-listen", so its run can hang,
//                             "fake-listens", so its run serves its port, or
//                             "exit-at-start" or "sidecar-exits", so a run can
//                             end
// With TOVRA_FAKECORE_CALLS set, every run appends its arguments, as one
// line, to the file it names.

#include "tests/support/fakecore/fakecore.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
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

// One SOCKS5 greeting, answered as a mixed listener would; with `user`
// set, user/password is required.
void answer_socks(std::intptr_t conn, const std::string& user, const std::string& pass) {
  char head[2];
  if (!read_exact(conn, head, 2)) return;
  std::string methods(static_cast<unsigned char>(head[1]), '\0');
  if (!read_exact(conn, methods.data(), methods.size())) return;
  if (user.empty()) {
    send_all(conn, std::string("\x05\x00", 2));
    return;
  }
  if (methods.find('\x02') == std::string::npos) {
    send_all(conn, std::string("\x05\xff", 2));
    return;
  }
  send_all(conn, std::string("\x05\x02", 2));
  char len[2];
  if (!read_exact(conn, len, 2)) return;
  std::string got_user(static_cast<unsigned char>(len[1]), '\0');
  if (!read_exact(conn, got_user.data(), got_user.size()) || !read_exact(conn, len, 1)) return;
  std::string got_pass(static_cast<unsigned char>(len[0]), '\0');
  if (!read_exact(conn, got_pass.data(), got_pass.size())) return;
  const bool good = got_user == user && got_pass == pass;
  send_all(conn, std::string(good ? "\x01\x00" : "\x01\x01", 2));
}

[[noreturn]] void serve(std::uint16_t port, const std::string& how, const std::string& user, const std::string& pass) {
  const std::intptr_t listener = listen_loopback(port);
  if (listener == -1) {
    write_err("fakecore: cannot listen on " + std::to_string(port) + "\n");
    std::exit(4);
  }
  write_out("listening\n");
  std::vector<std::intptr_t> kept;
  for (int n = 0;; ++n) {
    const std::intptr_t conn = accept_one(listener);
    if (conn == -1) continue;
    if (how == "silent") {
      kept.push_back(conn);
      continue;
    }
    if (how == "reply-0400") {
      send_all(conn, std::string("\x04\x00", 2));
    } else if (how == "socks" || (how == "close-first" && n > 0)) {
      answer_socks(conn, user, pass);
    }
    close_socket(conn);
  }
}

std::string read_file(const std::string& file) {
  std::ifstream in(std::filesystem::u8path(file), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// sing-box's check of FILE, whose text is `config`: accepted when it holds
// one of the markers, else refused with its FATAL line on standard error.
bool sing_box_accepts(const std::string& file, const std::string& config) {
  for (const char* accepted : {"never-listen", "fake-listens", "exit-at-start", "sidecar-exits"}) {
    if (config.find(accepted) != std::string::npos) return true;
  }
  write_err("\x1b[31mFATAL\x1b[0m[0000] decode config at " + file + ": outbounds[0]: unknown outbound type: bogus\n");
  return false;
}

void note_call(const std::vector<std::string>& args) {
  const std::optional<std::string> calls = platform::get_env("TOVRA_FAKECORE_CALLS");
  if (!calls || calls->empty()) return;
  std::string line;
  for (const std::string& a : args) line += (line.empty() ? "" : " ") + a;
  // Binary, so a line ends in "\n" on Windows too.
  std::ofstream(std::filesystem::u8path(*calls), std::ios::app | std::ios::binary) << line << "\n";
}

// Whether a Hysteria configuration asks for a lazy start (the check's copy).
bool lazy(const std::string& config) {
  const std::size_t key = config.find("\"lazy\"");
  if (key == std::string::npos) return false;
  const std::size_t value = config.find_first_not_of(" :\t\r\n", key + 6);
  return value != std::string::npos && config.compare(value, 4, "true") == 0;
}

int config_driven(const std::vector<std::string>& args) {
  std::string file;
  bool sing_box = false;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--config" || args[i] == "-config" || args[i] == "-c") file = args[i + 1];
    sing_box = sing_box || args[i] == "-c";
  }
  const std::string config = read_file(file);
  if (config.empty()) {
    write_err("fakecore: no configuration\n");
    return 1;
  }
  if (sing_box && config.find("\"outbounds\"") != std::string::npos && !sing_box_accepts(file, config)) return 1;
  if (config.find("never-listen") != std::string::npos) hang();
  if (config.find("exit-at-start") != std::string::npos) {
    write_err("WARN[0000] inbound/tun[tun-in]: open interface take too much time to finish!\n");
    write_err("FATAL[0000] start service: start inbound/tun[tun-in]: configure tun interface: open /dev/net/tun: "
              "permission denied\n");
    write_err("\n");
    return 1;
  }
  if (config.find("sidecar-exits") != std::string::npos && !lazy(config)) {
    if (args[0] == "run") {  // Xray says why on its standard output
      write_out("Xray 0.0 (fake)\nFailed to start: app/proxyman/outbound: failed to build password=hunter2 > "
                "transport/internet: unknown transport\n");
      return 23;
    }
    write_err(R"({"level":"fatal","time":1797553689296.87,"msg":"failed to initialize client",)"
              R"("error":"authentication error, HTTP status code: 404 password=hunter2"})"
              "\n");
    return 1;
  }
  const std::size_t at = config.find("127.0.0.1:");
  if (at != std::string::npos) serve(static_cast<std::uint16_t>(to_int(config.substr(at + 10, 5))), "socks", "", "");
  const std::size_t key = config.find("\"listen_port\"");
  const std::size_t digits = key == std::string::npos ? key : config.find_first_of("0123456789", key);
  if (digits == std::string::npos) {
    write_err("fakecore: no listener in the configuration\n");
    return 1;
  }
  serve(static_cast<std::uint16_t>(to_int(config.substr(digits, config.find_first_not_of("0123456789", digits) - digits))),
        "socks", "", "");
}

}  // namespace

int run(const std::vector<std::string>& args) {
  note_call(args);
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
  if (mode == "parent-death-signal") {
    write_out(parent_death_signal() + "\n");
    return 0;
  }
  if (mode == "list-fds") {
    write_out(list_descriptors() + "\n");
    return 0;
  }
  if (mode == "parent-of-hang") return parent_of_hang();
  if (mode == "serve") {
    std::this_thread::sleep_for(std::chrono::milliseconds(to_int(arg(3))));
    serve(static_cast<std::uint16_t>(to_int(arg(1))), arg(2), arg(4), arg(5));
  }
  if (mode == "run" && arg(1) == "-test") {
    if (read_file(arg(3)).find("sidecar-exits") != std::string::npos) return 0;
    write_out("Xray 0.0 (fake)\nA unified platform for anti-censorship.\n");
    if (read_file(arg(3)).find("xhttpSettings") != std::string::npos) {
      write_out("Failed to start: main: failed to load config files: [c.json] > infra/conf: Failed to build XHTTP "
                "config. > infra/conf: password=hunter2 is not valid\n");
    } else {
      write_out("Failed to start: main: failed to load config files: password=hunter2 is not valid\n");
    }
    write_out("later detail line\n");
    return 23;
  }
  if (mode == "client" || mode == "run") return config_driven(args);
  if (mode == "check") return sing_box_accepts(arg(2), read_file(arg(2))) ? 0 : 1;
  if (mode == "env") {
    for (std::size_t i = 1; i < args.size(); ++i) {
      const std::optional<std::string> value = platform::get_env(args[i]);
      write_out(value ? args[i] + "=" + *value + "\n" : args[i] + " unset\n");
    }
    return 0;
  }
  if (mode == "cwd") {
    const std::u8string cwd = std::filesystem::current_path().u8string();
    write_out(std::string(cwd.begin(), cwd.end()) + "\n");
    return 0;
  }
  write_err("fakecore: unknown mode '" + mode + "'\n");
  return 2;
}

}  // namespace tovra::fakecore
