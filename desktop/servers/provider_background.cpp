#include "desktop/servers/provider_background.h"

#include <string>

#include "common/json/record_source.h"
#include "common/text/text.h"
#include "desktop/servers/image_decoding.h"
#include "platform/platform.h"

namespace tovra::servers {

namespace {

constexpr std::size_t kMaxImageBytes = 8 * 1024 * 1024;
constexpr DecodeLimits kDecodeLimits{2560, 2560, 64 * 1024 * 1024};

constexpr const char* kBadLength = "provider background has an invalid byte length";
constexpr const char* kDigestMismatch = "provider background SHA-256 mismatch";
constexpr const char* kFormatUnknown = "provider background format could not be detected";
constexpr const char* kFormatUnsupported = "provider background format is not supported";
constexpr const char* kHeaderUnreadable = "provider background dimensions could not be read";
constexpr const char* kHeaderMismatch = "provider background dimensions do not match the contract";
constexpr const char* kDecodeFailed = "provider background image could not be decoded";
constexpr const char* kDecodedMismatch = "provider background decoded dimensions do not match";

// ---- the record ---------------------------------------------------------------

constexpr std::string_view kSpecKeys[] = {"enabled", "url", "sha256", "width", "height", "focalX", "focalY", "scrim"};
constexpr json::RecordSpec kSpecRecord{"struct ProviderBackgroundSpec", kSpecKeys, 8, 0xff, 8};

// A float field also takes an integer; any other kind is refused.
template <class Src>
Result<double> read_f64(Src& src) {
  TOVRA_ASSIGN(json::Value v, src.value());
  switch (v.kind()) {
    case json::Kind::Unsigned: return static_cast<double>(v.as_unsigned());
    case json::Kind::Signed: return static_cast<double>(v.as_signed());
    case json::Kind::Float: return v.as_float();
    default: return fail(src.error(json::invalid_type(v, "f64")));
  }
}

template <class Src>
Result<std::uint32_t> read_u32(Src& src) {
  TOVRA_ASSIGN(std::uint64_t n, src.unsigned_int(UINT32_MAX, "u32"));
  return static_cast<std::uint32_t>(n);
}

template <class Src>
Result<ProviderBackgroundSpec> read_spec(Src& src) {
  ProviderBackgroundSpec spec;
  TOVRA_TRY(json::read_record(src, kSpecRecord, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: { TOVRA_ASSIGN(spec.enabled, src.boolean()); break; }
      case 1: { TOVRA_ASSIGN(spec.url, src.string()); break; }
      case 2: { TOVRA_ASSIGN(spec.sha256, src.string()); break; }
      case 3: { TOVRA_ASSIGN(spec.width, read_u32(src)); break; }
      case 4: { TOVRA_ASSIGN(spec.height, read_u32(src)); break; }
      case 5: { TOVRA_ASSIGN(spec.focalX, read_f64(src)); break; }
      case 6: { TOVRA_ASSIGN(spec.focalY, read_f64(src)); break; }
      default: { TOVRA_ASSIGN(spec.scrim, read_f64(src)); break; }
    }
    return ok();
  }));
  return spec;
}

std::string_view extension(BackgroundFormat kind) {
  switch (kind) {
    case BackgroundFormat::Png: return "png";
    case BackgroundFormat::Jpeg: return "jpg";
    case BackgroundFormat::Webp: return "webp";
  }
  return "png";
}

}  // namespace

Result<ProviderBackgroundSpec> read_provider_background_spec(const json::Value& value) {
  json::ValueSource src(value);
  return read_spec(src);
}

Result<ProviderBackgroundSpec> parse_provider_background_spec_json(std::string_view text) {
  return json::read_text(text, [](json::TextSource& src) { return read_spec(src); });
}

// The cheap checks first; the full decode only runs for an image whose digest
// and declared size already match.
Result<BackgroundFormat> verify_provider_background(std::string_view bytes, const ProviderBackgroundSpec& spec) {
  if (bytes.empty() || bytes.size() > kMaxImageBytes) return fail(kBadLength);
  if (text::hex_lower(platform::sha256(bytes)) != spec.sha256) return fail(kDigestMismatch);

  const ImageKind kind = detect_image_kind(bytes);
  BackgroundFormat format;
  switch (kind) {
    case ImageKind::Png: format = BackgroundFormat::Png; break;
    case ImageKind::Jpeg: format = BackgroundFormat::Jpeg; break;
    case ImageKind::Webp: format = BackgroundFormat::Webp; break;
    case ImageKind::Unsupported: return fail(kFormatUnsupported);
    case ImageKind::Unknown:
    default: return fail(kFormatUnknown);
  }

  const std::optional<ImageSize> header = read_image_header_size(kind, bytes);
  if (!header) return fail(kHeaderUnreadable);
  const ImageSize declared{spec.width, spec.height};
  if (*header != declared) return fail(kHeaderMismatch);

  const std::optional<ImageSize> decoded = decode_image(kind, bytes, kDecodeLimits);
  if (!decoded) return fail(kDecodeFailed);
  if (*decoded != declared) return fail(kDecodedMismatch);
  return format;
}

std::filesystem::path background_cache_path(const std::filesystem::path& cache_folder, std::string_view sha256,
                                            BackgroundFormat kind) {
  std::string name(sha256);
  name += '.';
  name += extension(kind);
  return cache_folder / name;
}

}  // namespace tovra::servers
