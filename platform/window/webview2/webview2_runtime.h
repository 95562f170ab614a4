#pragma once
// The fixed WebView2 runtime shipped in the folder "webview2-runtime" beside
// the program: finding it, and starting a web-view environment from it with
// no installed runtime and no loader library involved.

#include <filesystem>
#include <string>

#include "common/result.h"

namespace tovra::platform::window::wv2 {

inline constexpr std::string_view kRuntimeFolderName = "webview2-runtime";
inline constexpr std::string_view kRuntimeFolderVariable = "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";

struct FixedRuntime {
  std::filesystem::path folder;
  // The runtime's own library, which makes environments.
  std::filesystem::path client_library;
  // The runtime's version ("120.0.2210.91"), from its browser program.
  std::wstring version;
};

// The runtime in `program_dir`/webview2-runtime, or the reason it cannot be
// used (missing folder, missing browser program or library).
Result<FixedRuntime> find_fixed_runtime(const std::filesystem::path& program_dir);

}  // namespace tovra::platform::window::wv2
