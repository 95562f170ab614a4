#pragma once
// A service manager in memory for the helper's service operations: each
// service follows a script of states that its queries walk through, and
// every call is recorded in order.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "awg-service/tunnel_service.h"
#include "platform/service_manager.h"

namespace tovra::awg::test {

using platform::ServiceState;

class FakeClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return now_; }
  void sleep_for(std::chrono::milliseconds d) override {
    now_ += d;
    slept += d;
  }
  std::chrono::milliseconds slept{0};

 private:
  std::chrono::steady_clock::time_point now_{};
};

struct FakeService {
  // What successive queries answer; the last one stays.
  std::deque<ServiceState> states{ServiceState::stopped};
  std::uint32_t exit_code = 0;
  std::uint32_t query_error = 0;   // answered by every query when set
  std::uint32_t start_error = 0;
  std::uint32_t remove_error = 0;
  // The states a start and a stop control move the script to.
  std::deque<ServiceState> after_start{ServiceState::running};
  std::deque<ServiceState> after_stop{ServiceState::stopped};
  std::vector<std::string> command_line;
  std::vector<std::string> dependencies;
  std::string display_name;
  std::string program_sha256;
  bool deleted = false;
};

class FakeServiceManager final : public platform::ServiceManager {
 public:
  std::map<std::string, FakeService> services;
  std::vector<std::string> calls;  // "open NAME", "query", "stop", "start", "remove", "create NAME"
  std::uint32_t create_error = 0;
  // The script of a service that create() makes.
  FakeService created_template;

  platform::ServiceResult<std::unique_ptr<platform::Service>> open(std::string_view name) override;
  platform::ServiceResult<std::unique_ptr<platform::Service>> create(const platform::ServiceSpec& spec) override;
};

}  // namespace tovra::awg::test
