// The configuration-text import never crashes. Only a text with an
// "[Interface]" line may fail; every list has positional ids, sound servers
// and (outside the WireGuard path) no placeholder left.
#include <cstddef>
#include <cstdint>
#include <string>

#include "desktop/servers/config_import.h"
#include "tests/fuzz/server_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovra;
  const std::string text = fuzz::utf8_text(data, size);
  fuzz::check_import(text, servers::import_config_text(text));
  return 0;
}
