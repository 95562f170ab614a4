#pragma once
// A bus of the test's own (a private dbus-daemon) with a stand-in for
// systemd-resolved's manager on it, which records the link calls it gets:
// for tests of what the tunnel gives the system's resolver. Linux only.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tovra::test {

class FakeResolved {
 public:
  // Null (and `why_not` said) when dbus-daemon cannot be started here.
  static std::unique_ptr<FakeResolved> start(const std::filesystem::path& dir, std::string& why_not);
  ~FakeResolved();
  FakeResolved(const FakeResolved&) = delete;
  FakeResolved& operator=(const FakeResolved&) = delete;

  // The bus address, for DBUS_SYSTEM_BUS_ADDRESS.
  std::string address() const;
  // One line per call, in order: "SetLinkDNS 7 2:10.99.0.1",
  // "SetLinkDomains 7 corp.example:0 .:1", "SetLinkDefaultRoute 7 1",
  // "RevertLink 7".
  std::vector<std::string> calls() const;

  struct Impl;

 private:
  explicit FakeResolved(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovra::test
