// A stand-in for the tunnel engine library in the Windows tests: it creates
// no adapter and carries no packets. The tunnel's name chooses what it does:
// a name ending "Fail" fails the start, one ending "Close" closes after 1 s.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

namespace {

struct Tunnel {
  std::chrono::steady_clock::time_point started;
  bool closes = false;
};

std::mutex g_mutex;
std::map<std::uint64_t, Tunnel> g_tunnels;
std::uint64_t g_last = 0;

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

extern "C" {

__declspec(dllexport) const char* AwgEngineVersion() { return TOVRA_TEST_ENGINE_VERSION; }

__declspec(dllexport) std::uint64_t AwgEngineStart(const char* name, const char*, int, char* error, size_t error_size) {
  const std::string tunnel = name != nullptr ? name : "";
  if (ends_with(tunnel, "Fail")) {
    std::snprintf(error, error_size, "%s", "the test engine was told to fail");
    return 0;
  }
  std::lock_guard lk(g_mutex);
  g_tunnels[++g_last] = Tunnel{std::chrono::steady_clock::now(), ends_with(tunnel, "Close")};
  return g_last;
}

__declspec(dllexport) std::uint64_t AwgEngineLuid(std::uint64_t) { return 0; }

__declspec(dllexport) int AwgEngineBindInterface(std::uint64_t, std::uint32_t, std::uint32_t) { return 0; }

__declspec(dllexport) int AwgEngineRunning(std::uint64_t tunnel) {
  std::lock_guard lk(g_mutex);
  const auto it = g_tunnels.find(tunnel);
  if (it == g_tunnels.end()) return 0;
  return it->second.closes && std::chrono::steady_clock::now() - it->second.started > std::chrono::seconds(1) ? 0 : 1;
}

__declspec(dllexport) void AwgEngineStop(std::uint64_t tunnel) {
  std::lock_guard lk(g_mutex);
  g_tunnels.erase(tunnel);
}
}
