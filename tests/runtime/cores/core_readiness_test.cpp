// The readiness waits and port helpers against the test double core's
// loopback listeners: what counts as ready, what is retried, and what ends
// the wait at once.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "desktop/runtime/cores/core_readiness.h"
#include "platform/loopback_tcp.h"
#include "platform/process.h"
#include "tests/support/fakecore/fakecore_path.h"

namespace tovra::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::uint16_t free_port() {
  auto port = platform::pick_free_loopback_port();
  EXPECT_TRUE(port) << port.error().message;
  return port.value_or(0);
}

platform::ChildProcess fakecore(std::vector<std::string> args) {
  platform::ProcessCommand command;
  command.program = test::fakecore_path();
  command.args = std::move(args);
  auto child = platform::start_process(command);
  // A failed start ends the test as a failure; the child is never used.
  if (!child) throw std::runtime_error("the fake core did not start: " + child.error().message);
  return std::move(*child);
}

// A served listener: `how` and the delay before it listens.
platform::ChildProcess serve(std::uint16_t port, const std::string& how, int delay_ms = 0,
                             std::vector<std::string> credentials = {}) {
  std::vector<std::string> args{"serve", std::to_string(port), how, std::to_string(delay_ms)};
  args.insert(args.end(), credentials.begin(), credentials.end());
  return fakecore(args);
}

TEST(WaitForMixedListener, ReadyAnswersAndRetriedFailures) {
  struct Case {
    const char* how;
    int delay_ms;
    std::optional<std::string> error_tail;  // none: ready; empty: any read error
  };
  const Case cases[] = {
      {"socks", 0, std::nullopt},
      {"socks", 400, std::nullopt},        // a late listener
      {"close-first", 0, std::nullopt},    // one closed connection, then ready
      {"reply-0400", 0, "unexpected SOCKS5 greeting response: [4, 0]"},
      // Closed before the greeting was read: an end of input or a reset.
      {"close", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const std::uint16_t port = free_port();
    platform::ChildProcess listener = serve(port, c.how, c.delay_ms);
    const Status got = wait_for_mixed_listener(listener, port, 1500ms, std::nullopt);
    if (!c.error_tail) {
      EXPECT_TRUE(got) << got.error().message;
    } else {
      ASSERT_FALSE(got);
      const std::string prefix = "mixed proxy listener did not become ready on 127.0.0.1:" + std::to_string(port) + ": ";
      if (c.error_tail->empty()) {
        EXPECT_TRUE(got.error().message.starts_with(prefix)) << got.error().message;
        EXPECT_EQ(got.error().message.find("unexpected"), std::string::npos);
      } else {
        EXPECT_EQ(got.error().message, prefix + *c.error_tail);
      }
    }
  }
}

// A listener that answers like the core, but is another process than the
// one just started: refused before anything is pointed at it or chained
// through it.
TEST(WaitForMixedListener, AnotherProgramsListenerIsNotTheCores) {
  const std::uint16_t port = free_port();
  platform::ChildProcess other = serve(port, "socks");
  platform::ChildProcess core = fakecore({"hang"});
  // Until the other program listens.
  ASSERT_TRUE(wait_for_mixed_listener(other, port, 1500ms, std::nullopt));
  const Result<bool> told_apart = platform::loopback_listener_belongs_to(core.pid(), port);
  ASSERT_TRUE(told_apart) << told_apart.error().message;
  if (*told_apart) GTEST_SKIP() << "this system does not say which process owns a listener";
  const std::string refusal =
      "127.0.0.1:" + std::to_string(port) + " is answered by another program, not the core just started";
  const Status got = wait_for_mixed_listener(core, port, 1500ms, std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, refusal);
  // The same for a sidecar's SOCKS port, which sing-box chains through.
  const Status sidecar = wait_for_ping_proxy(port, 1500ms, &core);
  ASSERT_FALSE(sidecar);
  EXPECT_EQ(sidecar.error().message, refusal);
}

TEST(WaitForMixedListener, AListenerThatNeverAnswersTimesOutOnTheRead) {
  const std::uint16_t port = free_port();
  platform::ChildProcess listener = serve(port, "silent");
  const Status got = wait_for_mixed_listener(listener, port, 600ms, std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with("mixed proxy listener did not become ready on 127.0.0.1:"))
      << got.error().message;
}

TEST(WaitForMixedListener, AnExitedProcessEndsTheWaitAtOnceWithItsStatus) {
  const std::uint16_t port = free_port();
  platform::ChildProcess core = fakecore({"exit-after", "100", "3"});
  const auto begun = Clock::now();
  const Status got = wait_for_mixed_listener(core, port, 5s, std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            "sing-box exited before opening mixed proxy listener 127.0.0.1:" + std::to_string(port) + ": exit code: 3");
  EXPECT_LT(Clock::now() - begun, 3s);
}

TEST(WaitForMixedListener, CredentialsAreSentWhenTheListenerAsksForThem) {
  const std::uint16_t port = free_port();
  platform::ChildProcess listener = serve(port, "socks", 0, {"alice", "s3cret"});
  EXPECT_TRUE(wait_for_mixed_listener(listener, port, 1500ms, SocksCredentials{"alice", "s3cret"}));
  // A wrong password is refused at once, not retried until the deadline.
  const auto begun = Clock::now();
  const Status wrong = wait_for_mixed_listener(listener, port, 5s, SocksCredentials{"alice", "nope"});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "the mixed proxy listener refused the SOCKS5 credentials");
  EXPECT_LT(Clock::now() - begun, 2s);
  // Without credentials the listener answers 05 FF: it is up, which is all
  // the readiness wait asks.
  EXPECT_TRUE(wait_for_mixed_listener(listener, port, 1500ms, std::nullopt));
}

TEST(LocalSocksCredentials, OnlyWhenTheSettingsRequireThem) {
  state::TovraSettings settings = state::default_settings();
  settings.socks_username = " bob ";
  settings.socks_password = "pw";
  EXPECT_FALSE(local_socks_credentials(settings));
  settings.socks_auth_required = true;
  auto got = local_socks_credentials(settings);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->username, "bob");
  EXPECT_EQ(got->password, "pw");
}

TEST(WaitForPingProxy, AcceptedConnectionOrTheConnectErrorAfterTheLimit) {
  const std::uint16_t port = free_port();
  const Status none = wait_for_ping_proxy(port, 300ms);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message.starts_with("local ping proxy did not open 127.0.0.1:" + std::to_string(port) + ": "))
      << none.error().message;
  platform::ChildProcess listener = serve(port, "silent", 200);
  EXPECT_TRUE(wait_for_ping_proxy(port, 3s, &listener));
}

TEST(CheckLocalPortFree, AnOpenListenerIsReportedAndAFreePortPasses) {
  const std::uint16_t port = free_port();
  EXPECT_TRUE(check_local_port_free(port));
  platform::ChildProcess listener = serve(port, "silent");
  ASSERT_TRUE(wait_for_ping_proxy(port, 3s, &listener));
  const Status used = check_local_port_free(port);
  ASSERT_FALSE(used);
  EXPECT_TRUE(used.error().message.starts_with("local proxy port " + std::to_string(port) +
                                               " is already used by another application: "))
      << used.error().message;
}

}  // namespace
}  // namespace tovra::runtime
