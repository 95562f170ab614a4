// The Windows service control manager: services in their own process,
// started on demand, LocalSystem, with an unrestricted service SID; and the
// dispatcher side for the service process itself.

#include <windows.h>

#include <atomic>
#include <memory>

#include "platform/command_line.h"
#include "platform/platform.h"
#include "platform/service_manager.h"
#include "platform/windows/wide.h"

namespace tovra::platform {
namespace {

std::unexpected<ServiceError> last_service_error() {
  const DWORD code = ::GetLastError();
  return std::unexpected(ServiceError{code, os_error_text(static_cast<int>(code))});
}

struct ScHandle {
  SC_HANDLE h = nullptr;
  explicit ScHandle(SC_HANDLE handle) : h(handle) {}
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() {
    if (h != nullptr) ::CloseServiceHandle(h);
  }
};

ServiceStatus from_native(const SERVICE_STATUS_PROCESS& s) {
  ServiceStatus out;
  out.state = static_cast<ServiceState>(s.dwCurrentState);
  out.controls_accepted = s.dwControlsAccepted;
  out.process_id = s.dwProcessId;
  out.win32_exit_code = s.dwWin32ExitCode;
  out.service_exit_code = s.dwServiceSpecificExitCode;
  return out;
}

ServiceStatus from_native(const SERVICE_STATUS& s) {
  ServiceStatus out;
  out.state = static_cast<ServiceState>(s.dwCurrentState);
  out.controls_accepted = s.dwControlsAccepted;
  out.win32_exit_code = s.dwWin32ExitCode;
  out.service_exit_code = s.dwServiceSpecificExitCode;
  return out;
}

class WinService final : public Service {
 public:
  explicit WinService(SC_HANDLE h) : handle_(h) {}

  ServiceResult<ServiceStatus> query() override {
    SERVICE_STATUS_PROCESS s{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(handle_.h, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&s), sizeof s, &needed)) {
      return last_service_error();
    }
    return from_native(s);
  }
  ServiceResult<ServiceStatus> stop() override {
    SERVICE_STATUS s{};
    if (!::ControlService(handle_.h, SERVICE_CONTROL_STOP, &s)) return last_service_error();
    return from_native(s);
  }
  ServiceResult<void> start() override {
    if (!::StartServiceW(handle_.h, 0, nullptr)) return last_service_error();
    return {};
  }
  ServiceResult<void> remove() override {
    if (!::DeleteService(handle_.h)) return last_service_error();
    return {};
  }

 private:
  ScHandle handle_;
};

class WinServiceManager final : public ServiceManager {
 public:
  explicit WinServiceManager(SC_HANDLE h) : handle_(h) {}

  ServiceResult<std::unique_ptr<Service>> open(std::string_view name) override {
    const std::optional<std::wstring> wide = win::to_wide(name);
    if (!wide) return std::unexpected(ServiceError{ERROR_INVALID_NAME, "the service name is not valid UTF-8"});
    SC_HANDLE h = ::OpenServiceW(handle_.h, wide->c_str(), SERVICE_ALL_ACCESS);
    if (h == nullptr) return last_service_error();
    return std::unique_ptr<Service>(std::make_unique<WinService>(h));
  }

  ServiceResult<std::unique_ptr<Service>> create(const ServiceSpec& spec) override {
    std::string line;
    for (const std::string& part : spec.command_line) {
      if (!line.empty()) line += ' ';
      line += quote_command_line_argument(part);
    }
    // The dependencies: each name ended by a NUL, the list by one more.
    std::string deps;
    for (const std::string& d : spec.dependencies) {
      deps += d;
      deps += '\0';
    }
    deps += '\0';
    const auto name = win::to_wide(spec.name);
    const auto display = win::to_wide(spec.display_name);
    const auto path = win::to_wide(line);
    const auto dependencies = win::to_wide(deps);
    if (!name || !display || !path || !dependencies) {
      return std::unexpected(ServiceError{ERROR_INVALID_PARAMETER, "the service settings are not valid UTF-8"});
    }
    SC_HANDLE h = ::CreateServiceW(handle_.h, name->c_str(), display->c_str(), SERVICE_ALL_ACCESS,
                                   SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                   path->c_str(), nullptr, nullptr, dependencies->c_str(), nullptr, nullptr);
    if (h == nullptr) return last_service_error();
    auto service = std::make_unique<WinService>(h);
    SERVICE_SID_INFO sid{SERVICE_SID_TYPE_UNRESTRICTED};
    // A manager without service SIDs at all (Wine) does not know the level;
    // there is nothing to unrestrict. Windows always knows it.
    if (!::ChangeServiceConfig2W(h, SERVICE_CONFIG_SERVICE_SID_INFO, &sid) && ::GetLastError() != ERROR_INVALID_LEVEL) {
      const auto error = last_service_error();
      (void)service->remove();
      return error;
    }
    return std::unique_ptr<Service>(std::move(service));
  }

 private:
  ScHandle handle_;
};

// ---- the service process ---------------------------------------------------

// The dispatcher calls ServiceMain without a context, so the one service of
// this process is reached through this pointer, set before the dispatcher
// starts and cleared after it returns.
struct ServiceRun {
  std::wstring name;
  const ServiceBody* body = nullptr;
  SERVICE_STATUS_HANDLE status = nullptr;
  HANDLE stop_event = nullptr;
  std::uint32_t code = 1;
  DWORD checkpoint = 0;
};
std::atomic<ServiceRun*> g_run{nullptr};

void report(ServiceRun& run, DWORD state, DWORD controls, std::uint32_t code = 0) {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = controls;
  s.dwWin32ExitCode = code == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  s.dwServiceSpecificExitCode = code;
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  s.dwCheckPoint = pending ? ++run.checkpoint : 0;
  s.dwWaitHint = pending ? 30000 : 0;
  ::SetServiceStatus(run.status, &s);
}

DWORD WINAPI on_control(DWORD control, DWORD, LPVOID, LPVOID context) {
  auto* run = static_cast<ServiceRun*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      ::SetEvent(run->stop_event);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

class WinServiceSession final : public ServiceSession {
 public:
  explicit WinServiceSession(ServiceRun& run) : run_(run) {}
  void report_running() override { report(run_, SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN); }
  void report_stopping() override { report(run_, SERVICE_STOP_PENDING, 0); }
  bool wait_for_stop(const std::function<bool()>& wake) override {
    while (::WaitForSingleObject(run_.stop_event, 100) == WAIT_TIMEOUT) {
      if (wake && wake()) return false;
    }
    return true;
  }

 private:
  ServiceRun& run_;
};

void WINAPI service_main(DWORD, LPWSTR*) {
  ServiceRun* run = g_run.load();
  if (run == nullptr) return;
  run->status = ::RegisterServiceCtrlHandlerExW(run->name.c_str(), on_control, run);
  if (run->status == nullptr) return;
  report(*run, SERVICE_START_PENDING, 0);
  WinServiceSession session(*run);
  try {
    run->code = (*run->body)(session);
  } catch (...) {
    run->code = 1;
  }
  report(*run, SERVICE_STOPPED, 0, run->code);
}

}  // namespace

ServiceResult<std::unique_ptr<ServiceManager>> connect_service_manager(const std::filesystem::path&) {
  SC_HANDLE h = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (h == nullptr) return last_service_error();
  return std::unique_ptr<ServiceManager>(std::make_unique<WinServiceManager>(h));
}

Status run_as_service(std::string_view name, const ServiceBody& body) {
  const std::optional<std::wstring> wide = win::to_wide(name);
  if (!wide) return fail("the service name is not valid UTF-8");
  ServiceRun run;
  run.name = *wide;
  run.body = &body;
  run.stop_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (run.stop_event == nullptr) return fail(os_error_text(static_cast<int>(::GetLastError())));
  g_run.store(&run);
  SERVICE_TABLE_ENTRYW table[] = {{run.name.data(), service_main}, {nullptr, nullptr}};
  const BOOL dispatched = ::StartServiceCtrlDispatcherW(table);
  const DWORD error = ::GetLastError();
  g_run.store(nullptr);
  ::CloseHandle(run.stop_event);
  if (!dispatched) return fail("not started by the service control manager: " + os_error_text(static_cast<int>(error)));
  if (run.code != 0) return fail("the service ended with code " + std::to_string(run.code));
  return ok();
}

}  // namespace tovra::platform
