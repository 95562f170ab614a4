// Both settings readers never crash; an accepted file writes back to a text
// that reads to the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json/reader.h"
#include "desktop/state/records/settings.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tovra::fuzz::use_private_key_folder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovra;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto parsed = json::parse(text)) (void)state::read_settings_value(*parsed);
  auto settings = state::parse_settings_json(text);
  if (!settings) return 0;
  auto written = state::serialize_settings(*settings);
  fuzz::check(written.has_value(), "settings serialise");
  auto again = state::parse_settings_json(*written);
  fuzz::check(again.has_value() && *again == *settings, "settings round trip");
  return 0;
}
