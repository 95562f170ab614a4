#include "desktop/runtime/cores/core_readiness.h"

#include <thread>

#include "common/text/text.h"
#include "desktop/runtime/messages.h"
#include "platform/loopback_tcp.h"

namespace tovra::runtime {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kConnectLimit = 180ms;
constexpr auto kAnswerLimit = 250ms;
// Short: a core's listener opens some tens of milliseconds after its start,
// and each tried connect costs next to nothing on loopback, so the wait ends
// about when the listener opens.
constexpr auto kRetryPause = 5ms;

// The interface list is a system query: asked less often than a port.
constexpr auto kInterfacePause = 50ms;

constexpr char kSocksVersion = 0x05;
constexpr char kNoAuth = 0x00;
constexpr char kUserPass = 0x02;

enum class Greeting { ready, refused, retry };

// One greeting on a fresh connection; `error` gets the reason of a retry or
// a refusal.
Greeting greet(std::uint16_t port, const std::optional<SocksCredentials>& credentials, std::string& error) {
  auto stream = platform::LoopbackStream::connect(port, kConnectLimit);
  if (!stream) {
    error = stream.error().message;
    return Greeting::retry;
  }
  stream->set_io_timeouts(kAnswerLimit);
  const std::string hello = credentials ? std::string{kSocksVersion, 2, kNoAuth, kUserPass}
                                        : std::string{kSocksVersion, 1, kNoAuth};
  if (auto sent = stream->send_all(hello); !sent) {
    error = sent.error().message;
    return Greeting::retry;
  }
  auto answer = stream->read_exact(2);
  if (!answer) {
    error = answer.error().message;
    return Greeting::retry;
  }
  const auto first = static_cast<unsigned char>((*answer)[0]);
  const auto second = static_cast<unsigned char>((*answer)[1]);
  if (first != 0x05) {
    error = msg::unexpected_socks_greeting(first, second);
    return Greeting::retry;
  }
  if (!credentials || second != kUserPass) return Greeting::ready;
  // RFC 1929: version 1, then each text with its length.
  std::string auth{0x01};
  auth += static_cast<char>(credentials->username.size());
  auth += credentials->username;
  auth += static_cast<char>(credentials->password.size());
  auth += credentials->password;
  if (auto sent = stream->send_all(auth); !sent) {
    error = sent.error().message;
    return Greeting::retry;
  }
  auto verdict = stream->read_exact(2);
  if (!verdict) {
    error = verdict.error().message;
    return Greeting::retry;
  }
  if ((*verdict)[1] != 0x00) {
    error = std::string(msg::kSocksCredentialsRefused);
    return Greeting::refused;
  }
  return Greeting::ready;
}

// Fails when the sing-box process has exited or cannot be asked.
Status sing_box_still_runs(platform::ChildProcess& child, std::uint16_t port) {
  auto status = child.try_wait();
  if (!status) return fail(msg::sing_box_not_inspected(status.error().message));
  if (*status) return fail(msg::sing_box_exited_before_listener(port, (*status)->text()));
  return {};
}

}  // namespace

std::optional<SocksCredentials> local_socks_credentials(const state::TovraSettings& settings) {
  if (!settings.socks_auth_required) return std::nullopt;
  return SocksCredentials{std::string(text::trim(settings.socks_username)), settings.socks_password};
}

Status wait_for_mixed_listener(platform::ChildProcess& child, std::uint16_t port, std::chrono::milliseconds limit,
                               const std::optional<SocksCredentials>& credentials) {
  if (credentials && (credentials->username.size() > 255 || credentials->password.size() > 255)) {
    return fail(std::string(msg::kSocksCredentialsRefused));
  }
  const auto deadline = Clock::now() + limit;
  std::string last_error;
  for (;;) {
    TOVRA_TRY(sing_box_still_runs(child, port));
    const Greeting result = greet(port, credentials, last_error);
    if (result == Greeting::ready) break;
    if (result == Greeting::refused) return fail(last_error);
    if (Clock::now() >= deadline) return fail(msg::mixed_listener_not_ready(port, last_error));
    std::this_thread::sleep_for(kRetryPause);
  }
  TOVRA_TRY(sing_box_still_runs(child, port));
  // Before the desktop proxy is pointed at it (and before the HTTPS check
  // goes through it): the listener that answered is the core's own.
  const Result<bool> owned = platform::loopback_listener_belongs_to(child.pid(), port);
  if (!owned || !*owned) return fail(msg::listener_not_the_core(port));
  return {};
}

Status wait_for_ping_proxy(std::uint16_t port, std::chrono::milliseconds limit, platform::ChildProcess* child) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto stream = platform::LoopbackStream::connect(port, kConnectLimit);
    if (stream) {
      // sing-box is about to send its traffic (and the hop's credentials)
      // there: the listener must be the sidecar's own, not a port another
      // local user took first.
      if (child == nullptr) return {};
      const Result<bool> owned = platform::loopback_listener_belongs_to(child->pid(), port);
      if (!owned || !*owned) return fail(msg::listener_not_the_core(port));
      return {};
    }
    std::string cause = stream.error().message;
    if (child != nullptr) {
      auto status = child->try_wait();
      if (status && *status) return fail(msg::ping_proxy_not_open(port, msg::process_exited((*status)->text())));
    }
    if (Clock::now() >= deadline) return fail(msg::ping_proxy_not_open(port, cause));
    std::this_thread::sleep_for(kRetryPause);
  }
}

Status wait_for_tun_interface(platform::ChildProcess& child, platform::NetworkInterfaces& interfaces,
                              std::string_view alias, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto status = child.try_wait();
    if (!status) return fail(msg::sing_box_not_inspected(status.error().message));
    if (*status) return fail(msg::sing_box_exited_before_interface(alias, (*status)->text()));
    const Result<std::vector<net::IpAddress>> addresses = interfaces.interface_addresses(alias);
    if (addresses && !addresses->empty()) return {};
    if (Clock::now() >= deadline) return {};
    std::this_thread::sleep_for(kInterfacePause);
  }
}

Status check_local_port_free(std::uint16_t port) {
  if (auto bound = platform::try_bind_loopback_port(port); !bound) {
    return fail(msg::local_port_in_use(port, bound.error().message));
  }
  return {};
}

}  // namespace tovra::runtime
