/*
 * Checks that the folder beside the program holds a usable runtime and describes it. The folder is
 * tested first, then the browser program, then the client library, and the first one missing
 * becomes the reason for the failure. The version is read last, from the browser program's version
 * resource, and may be empty without failing the search.
 */
#include "platform/window/webview2/webview2_runtime.h"

#include <windows.h>

#include <system_error>
#include <vector>

#include "common/text/path_text.h"
#include "platform/window/messages.h"

namespace tovra::platform::window::wv2 {

namespace fs = std::filesystem;

namespace {

// The file version of `program`, "major.minor.build.patch".
std::wstring file_version(const fs::path& program) {
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(program.c_str(), &ignored);
  if (size == 0) return {};
  std::vector<unsigned char> block(size);
  if (!::GetFileVersionInfoW(program.c_str(), 0, size, block.data())) return {};
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  if (!::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&info), &length) || !info ||
      length < sizeof(VS_FIXEDFILEINFO)) {
    return {};
  }
  // Each 32-bit half packs two 16-bit numbers, the high word first: 0x00780000 gives "120.0" and
  // 0x08A2005B gives "2210.91".
  return std::to_wstring(HIWORD(info->dwFileVersionMS)) + L"." + std::to_wstring(LOWORD(info->dwFileVersionMS)) +
         L"." + std::to_wstring(HIWORD(info->dwFileVersionLS)) + L"." + std::to_wstring(LOWORD(info->dwFileVersionLS));
}

}  // namespace

Result<FixedRuntime> find_fixed_runtime(const fs::path& program_dir) {
  const fs::path folder = program_dir / kRuntimeFolderName;
  std::error_code ec;
  // The error_code overload does not throw, so a folder that cannot be examined is reported as
  // missing.
  if (!fs::is_directory(folder, ec)) {
    return fail(msg::runtime_missing(text::shown_path(folder)));
  }
  const fs::path browser = folder / "msedgewebview2.exe";
  const fs::path library = folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll";
  if (!fs::is_regular_file(browser, ec)) {
    const std::string missing = msg::runtime_file_missing(text::shown_path(browser.filename()));
    return fail(msg::runtime_unusable(text::shown_path(folder), missing));
  }
  if (!fs::is_regular_file(library, ec)) {
    const std::string missing = msg::runtime_file_missing(text::shown_path(library.lexically_relative(folder)));
    return fail(msg::runtime_unusable(text::shown_path(folder), missing));
  }
  return FixedRuntime{folder, library, file_version(browser)};
}

}  // namespace tovra::platform::window::wv2
