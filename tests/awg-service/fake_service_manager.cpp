#include "tests/awg-service/fake_service_manager.h"

namespace tovra::awg::test {
namespace {

std::unexpected<platform::ServiceError> error(std::uint32_t code) {
  return std::unexpected(platform::ServiceError{code, "fake error"});
}

class Handle final : public platform::Service {
 public:
  Handle(FakeServiceManager& m, std::string name) : m_(m), name_(std::move(name)) {}
  FakeService& s() { return m_.services.at(name_); }

  platform::ServiceResult<platform::ServiceStatus> query() override {
    m_.calls.push_back("query");
    FakeService& svc = s();
    if (svc.query_error != 0) return error(svc.query_error);
    platform::ServiceStatus status;
    status.state = svc.states.front();
    status.win32_exit_code = svc.exit_code;
    if (svc.states.size() > 1) svc.states.pop_front();
    return status;
  }
  platform::ServiceResult<platform::ServiceStatus> stop() override {
    m_.calls.push_back("stop");
    s().states = s().after_stop;
    return platform::ServiceStatus{ServiceState::stop_pending, 0, 0, 0, 0};
  }
  platform::ServiceResult<void> start() override {
    m_.calls.push_back("start");
    if (s().start_error != 0) return error(s().start_error);
    s().states = s().after_start;
    return {};
  }
  platform::ServiceResult<void> remove() override {
    m_.calls.push_back("remove");
    if (s().remove_error != 0) return error(s().remove_error);
    if (s().deleted) return error(platform::kErrorServiceMarkedForDelete);
    s().deleted = true;
    return {};
  }

 private:
  FakeServiceManager& m_;
  std::string name_;
};

}  // namespace

platform::ServiceResult<std::unique_ptr<platform::Service>> FakeServiceManager::open(std::string_view name) {
  calls.push_back("open " + std::string(name));
  const auto it = services.find(std::string(name));
  if (it == services.end() || (it->second.deleted && it->second.states.front() == ServiceState::stopped)) {
    return error(platform::kErrorServiceDoesNotExist);
  }
  return std::unique_ptr<platform::Service>(std::make_unique<Handle>(*this, std::string(name)));
}

platform::ServiceResult<std::unique_ptr<platform::Service>> FakeServiceManager::create(const platform::ServiceSpec& spec) {
  calls.push_back("create " + spec.name);
  if (create_error != 0) return error(create_error);
  const auto it = services.find(spec.name);
  if (it != services.end() && !it->second.deleted) return error(platform::kErrorServiceExists);
  FakeService svc = created_template;
  svc.command_line = spec.command_line;
  svc.dependencies = spec.dependencies;
  svc.display_name = spec.display_name;
  svc.program_sha256 = spec.program_sha256;
  services[spec.name] = svc;
  return std::unique_ptr<platform::Service>(std::make_unique<Handle>(*this, spec.name));
}

}  // namespace tovra::awg::test
