#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdint>

#include "platform/command_line.h"
#include "platform/elevated_start.h"
#include "platform/platform.h"
#include "platform/windows/wide.h"

namespace tovra::platform {

Status start_elevated(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  std::string parameters;
  for (const std::string& argument : arguments) {
    if (!parameters.empty()) parameters += ' ';
    parameters += quote_command_line_argument(argument);
  }
  const std::optional<std::wstring> wide_parameters = win::to_wide(parameters);
  if (!wide_parameters) return fail("the arguments of the elevated start are not valid UTF-8");
  const std::wstring file = program.wstring();
  // Values above 32 mean started; the others are the old SE_ERR codes, and
  // GetLastError holds the reason (ERROR_CANCELLED when the prompt was
  // declined).
  const auto result = reinterpret_cast<std::intptr_t>(
      ::ShellExecuteW(nullptr, L"runas", file.c_str(), wide_parameters->c_str(), nullptr, SW_SHOWNORMAL));
  if (result > 32) return ok();
  const DWORD error = ::GetLastError();
  return fail("the elevated start failed: " +
              os_error_text(static_cast<int>(error != 0 ? error : static_cast<DWORD>(result))));
}

bool elevation_can_be_asked() { return true; }

}  // namespace tovra::platform
