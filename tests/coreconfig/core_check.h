#pragma once
// The real cores judge what the builders write: `sing-box check -c FILE`,
// `xray run -test -c FILE`, and, for a sidecar, a run of the core whose SOCKS
// listener on 127.0.0.1 must come up and ask for the hop's credentials. The
// core paths come from the TOVRA_<CORE>_PATH compile definitions; a test
// skips, saying why, only when its core's path is empty.
//
// The cores run through std::system and a POSIX shell (bash for the listener
// check), so this header compiles everywhere; the paths are only set where
// scripts/cores.sh built the cores.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "tests/support/temp_dir.h"

namespace tovra::test {

inline constexpr const char* kSingBoxPath = TOVRA_SING_BOX_PATH;
inline constexpr const char* kXrayPath = TOVRA_XRAY_PATH;
inline constexpr const char* kHysteriaPath = TOVRA_HYSTERIA_PATH;

#define TOVRA_SKIP_WITHOUT_CORE(path, variable)                                                        \
  if (std::string_view(path).empty())                                                                  \
  GTEST_SKIP() << variable << " is empty, so the real core's check cannot run: scripts/cores.sh "      \
               << "builds the core and prints a cores.cmake to pass to cmake with -C"
#define TOVRA_SKIP_WITHOUT_SING_BOX() TOVRA_SKIP_WITHOUT_CORE(::tovra::test::kSingBoxPath, "TOVRA_SING_BOX_PATH")
#define TOVRA_SKIP_WITHOUT_XRAY() TOVRA_SKIP_WITHOUT_CORE(::tovra::test::kXrayPath, "TOVRA_XRAY_PATH")
#define TOVRA_SKIP_WITHOUT_HYSTERIA() TOVRA_SKIP_WITHOUT_CORE(::tovra::test::kHysteriaPath, "TOVRA_HYSTERIA_PATH")

// One argument for a POSIX shell.
inline std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''"; else out += c;
  }
  out += '\'';
  return out;
}

struct CommandOutcome {
  bool succeeded = false;  // exit status 0
  std::string output;      // standard output and standard error together
};

// Runs `command` in a shell with both outputs into a file of `dir`.
inline CommandOutcome run_shell(const std::string& command, const TempDir& dir) {
  const auto log = dir / "command.log";
  const int status = std::system((command + " >" + shell_quote(log.string()) + " 2>&1 </dev/null").c_str());
  return {status == 0, read_all(log)};
}

// Writes `config` as `file_name` and runs `core args... FILE`, with the
// environment assignments `env` ("NAME=value", already quoted) before it.
inline testing::AssertionResult core_accepts(const char* core, std::initializer_list<const char*> args,
                                             const json::Value& config, const char* file_name,
                                             const std::string& env = {}) {
  if (std::string_view(core).empty()) return testing::AssertionFailure() << "the core's path is not configured";
  TempDir dir;
  const auto file = dir / file_name;
  write_all(file, json::to_indented(config));
  std::string command = (env.empty() ? "" : "env " + env + " ") + shell_quote(core);
  for (const char* a : args) command += " " + shell_quote(a);
  command += " " + shell_quote(file.string());
  const CommandOutcome r = run_shell(command, dir);
  if (r.succeeded) return testing::AssertionSuccess();
  return testing::AssertionFailure() << core << " refused the configuration:\n"
                                     << r.output << "\nconfiguration:\n" << json::to_indented(config);
}

inline testing::AssertionResult sing_box_accepts(const json::Value& config) {
  return core_accepts(kSingBoxPath, {"check", "-c"}, config, "sing-box.json");
}
inline testing::AssertionResult xray_accepts(const json::Value& config) {
  return core_accepts(kXrayPath, {"run", "-test", "-c"}, config, "xray.json");
}
// The same with Xray's asset folder (its geosite.dat, geoip.dat) at `assets`.
inline testing::AssertionResult xray_accepts_with_assets(const json::Value& config, const std::string& assets) {
  return core_accepts(kXrayPath, {"run", "-test", "-c"}, config, "xray.json",
                      shell_quote("XRAY_LOCATION_ASSET=" + assets));
}

// What a core's loopback SOCKS listener said to three clients.
struct SocksListenerReplies {
  std::string no_auth;      // reply to a greeting offering only "no authentication"
  std::string method;       // reply to a greeting offering only username/password
  std::string credentials;  // reply to the username/password sub-negotiation
};

// Starts `core run_args... FILE` with the configuration `make_config(port)`
// for a free port, waits up to 10 s for 127.0.0.1:port to accept a TCP
// connection, talks SOCKS5 to it (replies as lower-case hex bytes), then kills
// the core. Fails when the core exits or never listens. `companion`, when not
// empty, is a shell command started first and killed last (a local server
// the core must reach before it listens).
inline testing::AssertionResult probe_socks_listener(const char* core, std::initializer_list<const char*> run_args,
                                                     const char* file_name,
                                                     const std::function<json::Value(std::uint16_t)>& make_config,
                                                     std::string_view username, std::string_view password,
                                                     SocksListenerReplies& replies,
                                                     const std::string& companion = "") {
  if (std::string_view(core).empty()) return testing::AssertionFailure() << "the core's path is not configured";
  if (username.size() > 255 || password.size() > 255) return testing::AssertionFailure() << "credentials too long";
  // printf escapes of the RFC 1929 request: version 1, then length-prefixed
  // username and password.
  auto octal = [](unsigned char c) {
    std::string e = "\\";
    e += static_cast<char>('0' + ((c >> 6) & 7));
    e += static_cast<char>('0' + ((c >> 3) & 7));
    e += static_cast<char>('0' + (c & 7));
    return e;
  };
  std::string auth_request = octal(1) + octal(static_cast<unsigned char>(username.size()));
  for (char c : username) auth_request += octal(static_cast<unsigned char>(c));
  auth_request += octal(static_cast<unsigned char>(password.size()));
  for (char c : password) auth_request += octal(static_cast<unsigned char>(c));

  constexpr const char* kScript = R"SH(
port=$1; shift; request=$1; shift; log=$1; shift; companion=$1; shift
# A port that already answers belongs to someone else: ask for another.
if (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; then exit 75; fi
cpid=
if [ -n "$companion" ]; then
  bash -c "exec $companion" >"$log.companion" 2>&1 &
  cpid=$!
  sleep 0.5
fi
"$@" >"$log" 2>&1 &
pid=$!
trap 'kill -9 $pid $cpid 2>/dev/null; wait $pid $cpid 2>/dev/null' EXIT
up=
for i in $(seq 1 100); do
  if (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; then up=1; break; fi
  if ! kill -0 $pid 2>/dev/null; then
    echo "the core exited before listening"; cat "$log"; [ -n "$cpid" ] && cat "$log.companion"; exit 3
  fi
  sleep 0.1
done
if [ -z "$up" ]; then echo "nothing listened on 127.0.0.1:$port within 10 s"; cat "$log"; exit 4; fi
hex() { timeout 5 head -c "$1" <&3 | od -An -tx1 | tr -d ' \n'; }
exec 3<>/dev/tcp/127.0.0.1/$port
printf '\005\001\000' >&3
echo "no_auth=$(hex 2)"
exec 3<&-
exec 3<>/dev/tcp/127.0.0.1/$port
printf '\005\001\002' >&3
echo "method=$(hex 2)"
printf "$request" >&3
echo "credentials=$(hex 2)"
exec 3<&-
)SH";

  std::random_device rd;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const auto port = static_cast<std::uint16_t>(20000 + rd() % 40000);
    TempDir dir;
    const auto file = dir / file_name;
    write_all(file, json::to_indented(make_config(port)));
    write_all(dir / "probe.sh", kScript);
    std::string command = "bash " + shell_quote((dir / "probe.sh").string()) + " " + std::to_string(port) + " " +
                          shell_quote(auth_request) + " " + shell_quote((dir / "core.log").string()) + " " +
                          shell_quote(companion) + " " + shell_quote(core);
    for (const char* a : run_args) command += " " + shell_quote(a);
    command += " " + shell_quote(file.string());
    const int status = std::system((command + " >" + shell_quote((dir / "probe.out").string()) + " 2>&1").c_str());
    const std::string out = read_all(dir / "probe.out");
    if (out.empty() && status != 0) continue;  // port in use (exit 75 prints nothing)
    if (status != 0) return testing::AssertionFailure() << out;
    auto field = [&out](std::string_view name) {
      const std::string key = std::string(name) + "=";
      const auto at = out.find(key);
      if (at == std::string::npos) return std::string("?");
      return out.substr(at + key.size(), out.find('\n', at) - at - key.size());
    };
    replies = {field("no_auth"), field("method"), field("credentials")};
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << "no free loopback port found";
}

}  // namespace tovra::test
