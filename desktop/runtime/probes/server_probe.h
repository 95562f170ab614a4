#pragma once
// One server's latency, measured the way the ping method asks: the light
// methods ("tcp", "icmp", "http_head") directly over the physical network
// path, every other one by HTTP requests through a throw-away core started
// for this server alone (Xray or Hysteria 2 for the servers only they
// carry, sing-box otherwise). Blocking; many run at once on separate
// threads, each with its own port, files and processes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/result.h"
#include "desktop/runtime/cores/core_programs.h"
#include "desktop/runtime/probes/local_proxy_check.h"
#include "desktop/runtime/probes/probe_path.h"
#include "desktop/state/records/server.h"
#include "desktop/state/records/settings.h"

namespace tovra::runtime {

// "tcp", "icmp" or "http_head", after trimming and ASCII lower-casing.
bool is_light_ping_method(std::string_view method);
// "http_head", "http_get", "http" or "core", after the same.
bool is_http_ping_method(std::string_view method);

// What the probes need: for the throw-away cores the runtime's locators
// (each core is located and verified as a connect does), where they are
// searched, the `config` folder (each probe works in a folder of its own
// there, removed when it ends), and where the HTTP pings go and what they
// trust; for the light methods the runtime's physical path.
struct ProbeCores {
  CoreLocators* locators = nullptr;
  CoreSearchRoots roots;
  std::filesystem::path config_dir;
  CheckEndpoints endpoints;
  PhysicalPath* physical_path = nullptr;
};

// The latency in whole milliseconds (at least 1), or the probe's error
// text. `limit` bounds the measured exchange; a core's start and stop are
// bounded apart from it.
Result<std::uint64_t> probe_server(const state::TovraServer& server, const state::TovraSettings& settings,
                                   std::chrono::milliseconds limit, const ProbeCores& cores);

// Whether probe_server can measure the server here: the core it would run
// is present (a probe without it measures nothing), and the method reaches
// this kind of server (the HTTP methods do not reach an AmneziaWG server).
Status probe_possible(const state::TovraServer& server, const state::TovraSettings& settings,
                      const ProbeCores& cores);

// The HEAD probe's address: "http://{host}:80/" on port 80, else
// "https://{host}:{port}/", built from a host that is a valid host name or
// an IP literal (IPv6 written in brackets). Error: the address is neither.
Result<std::string> head_probe_url(std::string_view address, std::uint16_t port);

}  // namespace tovra::runtime
