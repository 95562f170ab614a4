// The image checks take any bytes a provider sends as a background and
// never crash, hang or allocate past their limits; a decoded size is never
// larger than the limits allow.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/servers/image_decoding.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovra::servers;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const DecodeLimits limits{512, 512, 512u * 512u * 4u};
  const ImageKind detected = detect_image_kind(bytes);
  for (const ImageKind kind : {ImageKind::Png, ImageKind::Jpeg, ImageKind::Webp}) {
    (void)read_image_header_size(kind, bytes);
    if (auto decoded = decode_image(kind, bytes, limits)) {
      tovra::fuzz::check(decoded->width <= limits.max_width && decoded->height <= limits.max_height,
                         "a decoded image keeps to the limits");
      tovra::fuzz::check(kind == detected, "only an image of the detected kind decodes");
    }
  }
  return 0;
}
