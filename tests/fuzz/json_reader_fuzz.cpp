// The reader never crashes, and whatever it accepts, its compact and indented
// texts read back to the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json/reader.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovra;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::parse(text);
  if (!value) return 0;
  auto compact = json::parse(json::to_compact(*value));
  fuzz::check(compact.has_value(), "compact text parses");
  fuzz::check(json::to_compact(*compact) == json::to_compact(*value), "compact text is stable");
  auto indented = json::parse(json::to_indented(*value));
  fuzz::check(indented.has_value() && *indented == *compact, "indented text reads back");
  return 0;
}
