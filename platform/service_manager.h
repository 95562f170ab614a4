#pragma once
// The system's service manager as the tunnel helper drives it: create,
// start, query, stop and delete services that run in a process of their own.
// Windows: the service control manager through its API. Linux has no such
// manager for a program's own services, so the helper keeps a small one of
// its own: one record per service in a root-only state folder and a
// supervisor process per started service that runs the service's command
// line and keeps its reported state (see service_manager_posix.cpp).
//
// Errors carry the Windows error code, because callers decide on it (a
// missing service, one marked for deletion); the Linux manager answers with
// the same codes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tovra::platform {

// The Windows service states, by their values.
enum class ServiceState : std::uint32_t {
  stopped = 1,
  start_pending = 2,
  stop_pending = 3,
  running = 4,
  continue_pending = 5,
  pause_pending = 6,
  paused = 7,
};

struct ServiceStatus {
  ServiceState state = ServiceState::stopped;
  std::uint32_t controls_accepted = 0;
  std::uint32_t process_id = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_exit_code = 0;
};

inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kErrorServiceMarkedForDelete = 1072;
inline constexpr std::uint32_t kErrorServiceExists = 1073;
inline constexpr std::uint32_t kErrorServiceSpecificError = 1066;
inline constexpr std::uint32_t kErrorInvalidImageHash = 577;

struct ServiceError {
  std::uint32_t code = 0;
  std::string text;
};
template <class T>
using ServiceResult = std::expected<T, ServiceError>;
using ServiceStatusResult = ServiceResult<void>;

// A service as it is created: its own process, started on demand, normal
// error control, LocalSystem, unrestricted service SID (Windows).
struct ServiceSpec {
  std::string name;
  std::string display_name;
  // The program and its arguments; the Windows manager quotes each part as
  // quote_command_line_argument does and joins them with single blanks.
  std::vector<std::string> command_line;
  std::vector<std::string> dependencies;
  // The program's SHA-256 (lower-case hex) when it was put in place. The
  // Linux manager starts the program only while its bytes still have it (and
  // runs exactly the bytes it checked); the Windows manager has no such
  // check, and the program checks itself there.
  std::string program_sha256;
};

class Service {
 public:
  virtual ~Service() = default;
  virtual ServiceResult<ServiceStatus> query() = 0;
  // Sends the stop control; the status the manager answered with.
  virtual ServiceResult<ServiceStatus> stop() = 0;
  // Starts the service, with no start arguments.
  virtual ServiceResult<void> start() = 0;
  // Marks the service for deletion; it goes once it has stopped and its last
  // handle is closed.
  virtual ServiceResult<void> remove() = 0;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual ServiceResult<std::unique_ptr<Service>> open(std::string_view name) = 0;
  // Creates the service with the settings above. A created service whose
  // settings could not all be applied is deleted again before the error
  // returns.
  virtual ServiceResult<std::unique_ptr<Service>> create(const ServiceSpec& spec) = 0;
};

// Connects to the system's manager with full access. Linux: the helper's
// own manager over `state_dir` (created owner-only when missing; refused when
// it is reachable by others). Windows: `state_dir` is not used.
ServiceResult<std::unique_ptr<ServiceManager>> connect_service_manager(const std::filesystem::path& state_dir);

// ---- inside the service process -----------------------------------------------

// What a running service body tells its manager and hears from it.
class ServiceSession {
 public:
  virtual ~ServiceSession() = default;
  // Reports the running state, accepting stop and shutdown.
  virtual void report_running() = 0;
  // Reports the stop-pending state.
  virtual void report_stopping() = 0;
  // Blocks until the manager asks the service to stop, or `wake` returns true
  // (tested every 100 ms); true for a stop request.
  virtual bool wait_for_stop(const std::function<bool()>& wake) = 0;
};

// The service's own exit code: 0 for a normal end, any other value reported
// as a service-specific error.
using ServiceBody = std::function<std::uint32_t(ServiceSession&)>;

// Runs `body` as the service `name` under the manager that started this
// process (reporting start pending at once and stopped with the body's code
// at the end). Fails at once when the process was not started by a service
// manager.
Status run_as_service(std::string_view name, const ServiceBody& body);

}  // namespace tovra::platform
