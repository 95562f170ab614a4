#include <windows.h>
#include <shellapi.h>

#include "platform/standard_stream.h"
#include "platform/windows/wide.h"

namespace tovra::platform {

void write_standard_stream(StandardStream stream, std::string_view bytes) {
  const HANDLE h = ::GetStdHandle(stream == StandardStream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) || written == 0) return;
    bytes.remove_prefix(written);
  }
}

std::vector<std::string> program_arguments(int, char**) {
  std::vector<std::string> out;
  int count = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (argv == nullptr) return out;
  for (int i = 1; i < count; ++i) out.push_back(win::to_utf8(argv[i]));
  ::LocalFree(argv);
  return out;
}

}  // namespace tovra::platform
