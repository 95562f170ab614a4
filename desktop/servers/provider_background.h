#pragma once
// Checks a provider background image passes before it is cached and again
// when it is read from the cache.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "common/result.h"

namespace tovra::servers {

struct ProviderBackgroundSpec {
  bool enabled = false;
  std::string url;
  std::string sha256;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double focalX = 0;
  double focalY = 0;
  double scrim = 0;
  bool operator==(const ProviderBackgroundSpec&) const = default;
};

// Every key is required; other keys are ignored. From a parsed value (the
// parse kept the last of repeated keys) or from JSON text (repeated keys are
// refused).
Result<ProviderBackgroundSpec> read_provider_background_spec(const json::Value& value);
Result<ProviderBackgroundSpec> parse_provider_background_spec_json(std::string_view text);

enum class BackgroundFormat { Png = 0, Jpeg = 1, Webp = 2 };

// Length, digest, format, header size, bounded decode, decoded size.
Result<BackgroundFormat> verify_provider_background(std::string_view bytes, const ProviderBackgroundSpec& spec);

std::filesystem::path background_cache_path(const std::filesystem::path& cache_folder, std::string_view sha256,
                                            BackgroundFormat kind);

}  // namespace tovra::servers
