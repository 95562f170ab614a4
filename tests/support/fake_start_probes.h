#pragma once
// The probes of a connection start, answered from settings of the test and
// recorded, so a start's steps can be driven without any network.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/runtime/probes/start_probes.h"

namespace tovra::test {

class FakeStartProbes final : public runtime::StartProbes {
 public:
  // What each probe answers; a probe without an answer passes.
  std::function<Result<std::uint64_t>(std::uint16_t port)> sidecar_answer;
  std::function<Result<std::uint64_t>(const state::TovraServer&)> alone_answer;
  std::function<Result<std::uint64_t>(std::uint16_t port)> local_proxy_answer;
  // None: no tunnel health check is available.
  std::optional<std::function<Status(std::string_view alias, const state::TovraSettings&)>> health_answer;
  bool is_elevated = true;

  Result<std::uint64_t> candidate_through_sidecar(const state::TovraSettings&, std::uint16_t port,
                                                  const runtime::SocksCredentials&,
                                                  std::chrono::milliseconds) override {
    note("candidate through sidecar");
    return sidecar_answer ? sidecar_answer(port) : Result<std::uint64_t>(1);
  }
  Result<std::uint64_t> candidate_alone(const state::TovraServer& server, const state::TovraSettings&,
                                        std::chrono::milliseconds, const runtime::ProbeCores&) override {
    note("candidate alone");
    return alone_answer ? alone_answer(server) : Result<std::uint64_t>(1);
  }
  Result<std::uint64_t> through_local_proxy(const state::TovraSettings&, std::uint16_t port,
                                            std::chrono::milliseconds) override {
    note("local proxy");
    return local_proxy_answer ? local_proxy_answer(port) : Result<std::uint64_t>(1);
  }
  bool has_health_check() const override { return health_answer.has_value(); }
  Status tunnel_health(std::string_view alias, const state::TovraSettings& settings,
                       std::optional<net::IpAddress> bind) override {
    note(bind ? "tunnel health from " + net::address_text(*bind) : std::string("tunnel health"));
    if (!health_answer) return fail(std::string("no tunnel health check"));
    return (*health_answer)(alias, settings);
  }
  bool elevated() override { return is_elevated; }

  std::vector<std::string> calls() const {
    std::lock_guard lk(m_);
    return calls_;
  }

 private:
  void note(std::string call) {
    std::lock_guard lk(m_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex m_;
  std::vector<std::string> calls_;
};

}  // namespace tovra::test
