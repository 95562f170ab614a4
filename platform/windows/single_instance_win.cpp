// The single-instance lock as a named mutex: its existence is the lock, so it
// is created without taking ownership.

#include <windows.h>

#include "platform/messages.h"
#include "platform/platform.h"
#include "platform/single_instance.h"
#include "platform/windows/wide.h"

namespace tovra::platform {
namespace {

class MutexLock final : public SingleInstanceLock {
 public:
  explicit MutexLock(HANDLE mutex) : mutex_(mutex) {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  // The object goes away with its last handle.
  ~MutexLock() override { ::CloseHandle(mutex_); }

 private:
  HANDLE mutex_;
};

}  // namespace

Result<std::unique_ptr<SingleInstanceLock>> try_single_instance_lock(std::string_view name) {
  if (!is_valid_lock_name(name)) return fail(msg::lock_name_invalid(name));
  const std::wstring full_name = L"Local\\" + win::to_wide(name).value_or(std::wstring());
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, full_name.c_str());
  const DWORD error = ::GetLastError();
  if (mutex == nullptr) {
    // A holder running elevated created it with a DACL we may not open.
    if (error == ERROR_ACCESS_DENIED) return nullptr;
    return fail(msg::lock_not_created(name, os_error_text(static_cast<int>(error))));
  }
  if (error == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(mutex);
    return nullptr;
  }
  return std::make_unique<MutexLock>(mutex);
}

Status ask_running_instance_to_show(std::string_view) {
  const std::optional<std::wstring> name = win::to_wide(kShowWindowMessage);
  const UINT message = name ? ::RegisterWindowMessageW(name->c_str()) : 0;
  if (message == 0) return fail(os_error_text(static_cast<int>(::GetLastError())));
  // The running program's window answers the registered message; the others
  // ignore it.
  if (!::PostMessageW(HWND_BROADCAST, message, 0, 0)) return fail(os_error_text(static_cast<int>(::GetLastError())));
  return ok();
}

}  // namespace tovra::platform
