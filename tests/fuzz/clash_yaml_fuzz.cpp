// The Clash YAML path of the import never crashes, stays bounded on hostile
// YAML (anchors, deep nesting) and gives positional ids. The input follows a
// "proxies:" line, so the YAML steps always run.
#include <cstddef>
#include <cstdint>
#include <string>

#include "desktop/servers/config_import.h"
#include "tests/fuzz/server_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovra;
  const std::string text = "proxies:\n" + fuzz::utf8_text(data, size);
  fuzz::check_import(text, servers::import_config_text(text));
  return 0;
}
