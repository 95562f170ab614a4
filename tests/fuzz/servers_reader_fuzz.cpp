// Both server-list readers never crash; an accepted list survives the file
// form and the compact form unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json/reader.h"
#include "desktop/state/records/server.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tovra::fuzz::use_private_key_folder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovra;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto parsed = json::parse(text)) (void)state::read_server_value(*parsed);
  auto servers = state::parse_servers_json(text);
  if (!servers) return 0;
  auto written = state::serialize_servers(*servers);
  fuzz::check(written.has_value(), "servers serialise");
  auto again = state::parse_servers_json(*written);
  fuzz::check(again.has_value() && *again == *servers, "servers.json round trip");
  for (const auto& s : *servers) {
    if (s.kept_raw) return 0;  // the compact form carries no protected leftovers
  }
  std::string compact;
  state::write_servers_compact(compact, *servers);
  auto value = json::parse(compact);
  fuzz::check(value.has_value(), "compact list parses");
  auto from_value = state::read_server_value(*value);
  fuzz::check(from_value.has_value() && *from_value == *servers, "compact list round trip");
  return 0;
}
