// A stand-in for the AmneziaWG engine library in the Windows tests: it
// carries no packets; what it does is chosen by a line of the configuration
// text it is given ("# test-engine: fail", "# test-engine: close").

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct Tunnel {
  std::chrono::steady_clock::time_point started;
  bool closes = false;
};

}  // namespace

extern "C" {

__declspec(dllexport) const char* AwgEngineVersion() { return TOVRA_TEST_ENGINE_VERSION; }

__declspec(dllexport) void* AwgEngineStart(const wchar_t*, const char* config, char* error, size_t error_size) {
  const std::string text = config != nullptr ? config : "";
  if (text.find("# test-engine: fail") != std::string::npos) {
    std::snprintf(error, error_size, "%s", "the test engine was told to fail");
    return nullptr;
  }
  return new Tunnel{std::chrono::steady_clock::now(), text.find("# test-engine: close") != std::string::npos};
}

__declspec(dllexport) int AwgEngineRunning(void* tunnel) {
  const auto* t = static_cast<Tunnel*>(tunnel);
  return t->closes && std::chrono::steady_clock::now() - t->started > std::chrono::seconds(1) ? 0 : 1;
}

__declspec(dllexport) void AwgEngineStop(void* tunnel) { delete static_cast<Tunnel*>(tunnel); }
}
