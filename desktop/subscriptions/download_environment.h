#pragma once
// What one subscription download depends on outside itself: the name
// resolver, the address rule, the pause between attempts, the process
// environment and the trusted roots, plus its time limits; the other HTTPS
// requests of the library (backgrounds, the panel service) share it. Release
// code uses DownloadEnvironment{} as it is; tests pass their own
// collaborators.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "desktop/subscriptions/ip_address.h"

namespace tovra::subscriptions {

struct DownloadLimits {
  std::chrono::milliseconds dns_lookup{4000};
  std::chrono::milliseconds connect{5000};
  // From sending the request until its body has been read.
  std::chrono::milliseconds request{15000};
  // The whole download: checks, lookups, attempts, pauses and the body.
  std::chrono::milliseconds deadline{45000};
};

// (host, port) -> the numeric address texts the name resolves to.
using HostResolver = std::function<Result<std::vector<std::string>>(std::string_view host, std::uint16_t port)>;
using AddressRule = std::function<bool(const IpAddress&)>;
using Sleeper = std::function<void(std::chrono::milliseconds)>;
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

struct DownloadEnvironment {
  // Empty members take the system's: getaddrinfo, is_public_address, a real
  // sleep, the process environment.
  HostResolver resolve;
  AddressRule address_allowed;
  Sleeper sleep;
  EnvLookup get_env;
  // PEM roots trusted besides the system's (test fixtures only).
  std::optional<std::string> extra_ca_pem;
  // The panel service's base address in place of the built-in one (tests
  // point it at a local server).
  std::optional<std::string> panel_base;
  DownloadLimits limits;
  // Raised when the program is quitting: a download in flight ends at once
  // ("subscription download was interrupted") instead of running out its
  // time limits. Not owned.
  const std::atomic<bool>* stop = nullptr;
};

}  // namespace tovra::subscriptions
