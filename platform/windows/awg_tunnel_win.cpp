// The Windows tunnel body: the AmneziaWG engine library, loaded at run time
// from the helper's own folder (never through the search path), brings the
// tunnel up and takes it down. Its interface:
//
//   const char* AwgEngineVersion(void);
//   void* AwgEngineStart(const wchar_t* tunnel_name, const char* config_text,
//                        char* error, size_t error_size);  // null: failed
//   int AwgEngineRunning(void* tunnel);  // nonzero while it carries traffic
//   void AwgEngineStop(void* tunnel);

#include <windows.h>

#include <string>

#include "common/text/path_text.h"
#include "platform/awg_tunnel.h"
#include "platform/platform.h"
#include "platform/windows/wide.h"

namespace tovra::platform {
namespace {

using VersionFn = const char*(__cdecl*)();
using StartFn = void*(__cdecl*)(const wchar_t*, const char*, char*, size_t);
using RunningFn = int(__cdecl*)(void*);
using StopFn = void(__cdecl*)(void*);

template <class F>
F entry(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

}  // namespace

std::string_view tunnel_engine_file_name() { return "awg-engine.dll"; }

Status tunnel_engine_supports(const wgconf::TunnelConfig&) { return ok(); }

Status run_tunnel(const TunnelRun& run, ServiceSession& session) {
  const std::string where = text::path_text(run.engine).value_or("the engine");
  if (::GetFileAttributesW(run.engine.wstring().c_str()) == INVALID_FILE_ATTRIBUTES) {
    return fail("the AmneziaWG engine library " + where + " is not installed beside the helper");
  }
  // Its own dependencies only from its folder and System32.
  HMODULE module = ::LoadLibraryExW(run.engine.wstring().c_str(), nullptr,
                                    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return fail("cannot load " + where + ": " + os_error_text(static_cast<int>(::GetLastError())));
  struct Unload {
    HMODULE m;
    ~Unload() { ::FreeLibrary(m); }
  } unload{module};
  const auto version = entry<VersionFn>(module, "AwgEngineVersion");
  const auto start = entry<StartFn>(module, "AwgEngineStart");
  const auto running = entry<RunningFn>(module, "AwgEngineRunning");
  const auto stop = entry<StopFn>(module, "AwgEngineStop");
  if (!version || !start || !running || !stop) return fail(where + " is not an AmneziaWG engine library");
  const std::string found = version() ? version() : "";
  if (found != run.engine_version) {
    return fail(where + " is version " + found + ", the helper needs " + run.engine_version);
  }
  const std::optional<std::wstring> name = win::to_wide(run.name);
  if (!name) return fail("the tunnel name is not valid UTF-8");
  char error[512] = {};
  void* tunnel = start(name->c_str(), run.config_text.c_str(), error, sizeof error);
  if (tunnel == nullptr) return fail(std::string("the AmneziaWG engine did not start the tunnel: ") + error);
  session.report_running();
  const bool asked = session.wait_for_stop([&] { return running(tunnel) == 0; });
  session.report_stopping();
  stop(tunnel);
  if (!asked) return fail("the AmneziaWG tunnel closed by itself");
  return ok();
}

}  // namespace tovra::platform
