#pragma once
// The system proxy under a lease: the previous values go into the lease file
// before anything changes, so that a disconnect, a failed start or the next
// start after a crash puts them back.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "common/result.h"
#include "desktop/state/records/proxy_lease_record.h"
#include "desktop/state/store/app_state.h"
#include "platform/system_proxy.h"

namespace tovra::runtime {

// "<local>;<-loopback>;localhost;127.*;169.254.*;*.local", then the private
// IPv4 ranges when `bypass_lan`.
std::string windows_proxy_bypass_list(bool bypass_lan);

// Saves the current values in the lease file, then points the proxy at
// 127.0.0.1:`proxy_port` (raised to 1024) with the bypass list and clears
// AutoConfigURL, so no PAC script overrides it. A failed change is rolled
// back. Returns the saved values.
Result<state::WindowsProxyState> set_windows_proxy_with_lease(platform::SystemProxy& proxy, std::uint16_t proxy_port,
                                                              bool bypass_lan,
                                                              const std::filesystem::path& lease_file);

// set_windows_proxy_with_lease in two halves, for a start that saves the
// values (a durable write) while its core opens the listener and points the
// proxy only once that listener is proven. A lease never pointed removes its
// file when it goes: nothing was changed, so nothing is to be put back.
class PendingProxyLease {
 public:
  // The current values saved in the lease file; the system proxy is not
  // touched.
  static Result<PendingProxyLease> take(platform::SystemProxy& proxy, const std::filesystem::path& lease_file);
  // The proxy pointed as set_windows_proxy_with_lease does; a failed change
  // is rolled back. Returns the saved values; the lease is used up.
  Result<state::WindowsProxyState> point(platform::SystemProxy& proxy, std::uint16_t proxy_port, bool bypass_lan) &&;

  PendingProxyLease(PendingProxyLease&& other) noexcept;
  PendingProxyLease& operator=(PendingProxyLease&&) = delete;
  PendingProxyLease(const PendingProxyLease&) = delete;
  ~PendingProxyLease();

 private:
  PendingProxyLease(std::filesystem::path file, state::WindowsProxyState saved)
      : file_(std::move(file)), saved_(std::move(saved)), pending_(true) {}
  std::filesystem::path file_;
  state::WindowsProxyState saved_;
  bool pending_ = false;  // the file is there and the proxy not yet pointed
};

// Puts the saved proxy values back and removes the lease file.
using RestoreWindowsProxy =
    std::function<Status(const state::WindowsProxyState& original, const std::filesystem::path& lease_file)>;

// Puts back the values of the lease file under `state.paths`, when there is
// one, with `restore`, and logs how that went. Fails with the logged line
// ("failed to recover ...: why"); the file then stays.
Status recover_proxy_lease(const state::TovraAppState& state, const RestoreWindowsProxy& restore);

// Fails while a lease is unresolved: held in the state or left as a file.
// A file the start-up could not put back (proxy_lease_left_over) is tried
// once more first, through `proxy`; only when that fails too is the start
// refused, with why.
Status ensure_proxy_lease_cleared(state::TovraAppState& state, platform::SystemProxy& proxy);

}  // namespace tovra::runtime
