#pragma once
// One end-to-end run: a test server for a protocol family, the server record
// the importer makes of what a provider would hand out for it, our client
// configuration for that record in local proxy mode (with an Xray sidecar
// when the program would start one), the real cores on all of it, and HTTP
// requests through the client's mixed port to a local target.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "desktop/state/records/server.h"
#include "tests/coreconfig/e2e/http_target.h"
#include "tests/coreconfig/e2e/key_material.h"

namespace tovra::test::e2e {

// The engine the program picks for a server (asked in the program's order).
enum class Engine { SingBox, XraySidecar, HysteriaSidecar, AmneziaWg };
Engine engine_of(const state::TovraServer& server);
void PrintTo(Engine engine, std::ostream* os);

// Ports of the test server on kServerAddress, picked free for each run.
struct ServerPorts {
  std::uint16_t main = 0;    // the protocol's port (UDP too for QUIC families)
  std::uint16_t second = 0;  // a second TCP listener, when the family needs one
};

struct ServerSetup {
  enum class Core { SingBox, Xray } core = Core::SingBox;
  json::Value config;
  // TCP ports of kServerAddress that listen once the server is up. A QUIC
  // server lists a TCP inbound placed after its QUIC one: sing-box starts
  // inbounds in order.
  std::vector<std::uint16_t> ready_ports;
};

struct Family {
  const char* name;
  bool quic;
  Engine engine;  // what the program picks for the imported server
  ServerSetup (*server)(const KeyMaterial&, const ServerPorts&);
  // What the user imports: one share link, read by parse_share_link, or,
  // when `selected` is set, a whole document read by import_config_text, of
  // whose servers the one named `selected` is connected.
  std::string (*import_text)(const KeyMaterial&, const ServerPorts&, const HttpTarget&);
  const char* selected = nullptr;
};
void PrintTo(const Family& family, std::ostream* os);

// The whole run with its assertions; the caller has checked that the cores
// the family needs are configured. Every process ends with the call.
void run_family(const Family& family, const std::string& sing_box, const std::string& xray);

}  // namespace tovra::test::e2e
