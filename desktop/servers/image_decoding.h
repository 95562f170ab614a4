#pragma once
// Image format detection, header sizes and bounded full decodes over libpng,
// libjpeg(-turbo) and libwebp. The decoded pixels are never kept: a decode
// only proves that the whole image can be decoded within the limits.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tovra::servers {

enum class ImageKind {
  Png,
  Jpeg,
  Webp,
  Unsupported,  // a known image signature of another format (GIF, BMP, TIFF, ...)
  Unknown,      // no image signature at all
};

// By the leading bytes only.
ImageKind detect_image_kind(std::string_view bytes);

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ImageSize&) const = default;
};

struct DecodeLimits {
  std::uint32_t max_width = 0;
  std::uint32_t max_height = 0;
  std::uint64_t max_bytes = 0;  // memory for the decoded image
};

// The size written in the image header, without decoding pixels. `kind` is
// Png, Jpeg or Webp; absent when the header cannot be read.
std::optional<ImageSize> read_image_header_size(ImageKind kind, std::string_view bytes);

// Decodes every pixel under `limits` and reports the decoded size; absent on
// any decoding error or a limit being exceeded (checked before allocating).
std::optional<ImageSize> decode_image(ImageKind kind, std::string_view bytes, const DecodeLimits& limits);

}  // namespace tovra::servers
