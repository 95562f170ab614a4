// The toolkit's floor for the desktop start-up figures: the window shell
// alone, with the web view loading a one-line page of its own protocol that
// speaks once over the bridge. Prints, as the program's log would, the
// moment the page's first line arrived (seconds since 1970) and, a second
// later, the process's private memory (RssAnon, KiB):
//
//   web_view_floor  ->  "first-line <seconds>\nrss-anon <KiB>\n"
//
// Run on a display and a session bus, as bench/desktop_startup.sh does.

#include <time.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "platform/window/web_shell.h"

using namespace tovra::platform::window;

namespace {

double now_seconds() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string rss_anon_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssAnon:", 0) != 0) continue;
    const std::size_t from = line.find_first_not_of(" \t", 8);
    return line.substr(from, line.find(' ', from) - from);
  }
  return "0";
}

}  // namespace

int main() {
  ShellConfig config;
  config.application_id = "com.tovra.desktop.floor";
  config.window.title = "floor";
  config.window.width = 1440;
  config.window.height = 900;
  config.app_protocol = [](std::string_view) {
    return ProtocolResponse{200, "text/html",
                            "<!doctype html><script>window.__tovraTransport.send('ready')</script>", {}};
  };
  ShellHandlers handlers;
  handlers.on_message = [](std::string, LineOut) {};
  bool seen = false;
  WebShell* running = nullptr;
  handlers.setup = [&running](WebShell& shell) { running = &shell; };
  handlers.on_message = [&](std::string, LineOut) {
    if (seen) return;
    seen = true;
    std::printf("first-line %.6f\n", now_seconds());
    std::fflush(stdout);
    // Memory once the page has settled, as the program's is taken.
    std::thread([&running] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      running->run_on_loop([&running] {
        std::printf("rss-anon %s\n", rss_anon_kib().c_str());
        std::fflush(stdout);
        running->exit(0);
      });
    }).detach();
  };
  auto shell = make_web_shell(config, handlers);
  if (!shell) {
    std::fprintf(stderr, "no window: %s\n", shell.error().message.c_str());
    return 1;
  }
  return (*shell)->run();
}
