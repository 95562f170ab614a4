#include "desktop/servers/provider_background.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "common/json/reader.h"
#include "common/text/text.h"
#include "desktop/servers/image_decoding.h"
#include "platform/platform.h"
#include "tests/servers/test_images.h"

namespace tovra::servers {
namespace {

namespace img = test_images;

constexpr const char* kBadLength = "provider background has an invalid byte length";
constexpr const char* kDigestMismatch = "provider background SHA-256 mismatch";
constexpr const char* kFormatUnknown = "provider background format could not be detected";
constexpr const char* kFormatUnsupported = "provider background format is not supported";
constexpr const char* kHeaderUnreadable = "provider background dimensions could not be read";
constexpr const char* kHeaderMismatch = "provider background dimensions do not match the contract";
constexpr const char* kDecodeFailed = "provider background image could not be decoded";

std::string digest(std::string_view bytes) { return text::hex_lower(platform::sha256(bytes)); }

ProviderBackgroundSpec spec_for(std::string_view bytes, std::uint32_t width, std::uint32_t height) {
  ProviderBackgroundSpec spec;
  spec.enabled = true;
  spec.url = "https://provider.example/background.png";
  spec.sha256 = digest(bytes);
  spec.width = width;
  spec.height = height;
  spec.focalX = 0.5;
  spec.focalY = 0.5;
  spec.scrim = 0.3;
  return spec;
}

std::string show(const Result<BackgroundFormat>& r) {
  return r ? "kind " + std::to_string(static_cast<int>(*r)) : r.error().message;
}

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

std::string truncated(std::string bytes, double keep) {
  bytes.resize(static_cast<std::size_t>(static_cast<double>(bytes.size()) * keep));
  return bytes;
}

std::string without_tail(std::string bytes, std::size_t count) {
  bytes.resize(bytes.size() - count);
  return bytes;
}

// ---- the checks and their order -------------------------------------------------

TEST(ProviderBackground, EachCheckFailsWithItsMessageInOrder) {
  const std::string png = img::png(64, 48);
  const std::string gif = img::gif();
  std::string noise(4096, '\0');
  std::mt19937 rng(7);
  for (char& c : noise) c = static_cast<char>(rng() & 0xff);
  noise[0] = '\xa5';  // no image signature starts with this byte
  const std::string png_junk = std::string("\x89PNG\r\n\x1a\n", 8) + "no header chunk follows here";
  const std::string jpeg_junk = std::string("\xff\xd8\xff\xe0\x00\x02", 6) + "junk";
  const std::string webp_junk = std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16) + "junk";
  const std::string full_hd = img::png(1920, 1080, {.flat = true});
  const std::string cut = truncated(img::png(2000, 2000), 0.5);
  const std::string too_wide = img::png(3000, 2000, {.flat = true});

  struct Case {
    const char* name;
    std::string bytes;
    ProviderBackgroundSpec spec;
    const char* result;
  } cases[] = {
      {"empty, even with its own digest", "", spec_for("", 1, 1), kBadLength},
      {"digest in upper case", png, [&] { auto s = spec_for(png, 64, 48); s.sha256 = upper(s.sha256); return s; }(),
       kDigestMismatch},
      {"GIF with a wrong digest: the digest comes first", gif, spec_for(png, 1, 1), kDigestMismatch},
      {"random bytes", noise, spec_for(noise, 1, 1), kFormatUnknown},
      {"GIF", gif, spec_for(gif, 1, 1), kFormatUnsupported},
      {"PNG without IHDR", png_junk, spec_for(png_junk, 1, 1), kHeaderUnreadable},
      {"JPEG without a frame", jpeg_junk, spec_for(jpeg_junk, 1, 1), kHeaderUnreadable},
      {"WebP without a frame", webp_junk, spec_for(webp_junk, 1, 1), kHeaderUnreadable},
      {"1920 x 1080 stated as 1920 x 1081", full_hd, spec_for(full_hd, 1920, 1081), kHeaderMismatch},
      {"width and height swapped", full_hd, spec_for(full_hd, 1080, 1920), kHeaderMismatch},
      {"cut PNG stated wrongly: the header comes first", cut, spec_for(cut, 2000, 1999), kHeaderMismatch},
      {"PNG cut in its pixel data", cut, spec_for(cut, 2000, 2000), kDecodeFailed},
      {"3000 x 2000 is over the decoding limit", too_wide, spec_for(too_wide, 3000, 2000), kDecodeFailed},
      {"PNG that passes", png, spec_for(png, 64, 48), "kind 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(verify_provider_background(c.bytes, c.spec)), c.result);
  }
}

TEST(ProviderBackground, ByteLengthBounds) {
  const std::size_t max = 8 * 1024 * 1024;
  const std::string big(max + 1, 'x');
  ProviderBackgroundSpec spec = spec_for("", 1, 1);  // wrong digest for both
  // 8 MiB passes the length check and fails the next one; one byte more does not.
  EXPECT_EQ(show(verify_provider_background(std::string_view(big).substr(0, max), spec)), kDigestMismatch);
  spec.sha256 = digest(big);
  EXPECT_EQ(show(verify_provider_background(big, spec)), kBadLength);
}

TEST(ProviderBackground, AcceptedFormatsAndTheirKinds) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint32_t width, height;
    int kind;
  } cases[] = {
      {"PNG gray", img::png(33, 17), 33, 17, 0},
      {"PNG RGBA 16-bit interlaced", img::png(41, 29, {.color_type = PNG_COLOR_TYPE_RGB_ALPHA, .bit_depth = 16,
                                                       .interlaced = true}),
       41, 29, 0},
      {"PNG at the decoding limit", img::png(2560, 2560, {.flat = true}), 2560, 2560, 0},
      {"JPEG baseline", img::jpeg(70, 50), 70, 50, 1},
      {"JPEG progressive", img::jpeg(70, 50, {.progressive = true}), 70, 50, 1},
      {"JPEG gray at the width limit", img::jpeg(2560, 16, {.components = 1}), 2560, 16, 1},
      {"WebP lossy", img::webp(90, 60), 90, 60, 2},
      {"WebP lossless", img::webp(90, 60, true), 90, 60, 2},
      {"WebP at the height limit", img::webp(16, 2560), 16, 2560, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(verify_provider_background(c.bytes, spec_for(c.bytes, c.width, c.height))),
              "kind " + std::to_string(c.kind));
  }
}

TEST(ProviderBackground, EveryDecoderRefusesBrokenOrOversizedImages) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint32_t width, height;
  } cases[] = {
      {"PNG one pixel too wide", img::png(2561, 4, {.flat = true}), 2561, 4},
      {"PNG one pixel too tall", img::png(4, 2561, {.flat = true}), 4, 2561},
      {"JPEG one pixel too wide", img::jpeg(2561, 8, {.components = 1}), 2561, 8},
      {"JPEG one pixel too tall", img::jpeg(8, 2561, {.components = 1}), 8, 2561},
      {"WebP one pixel too wide", img::webp(2561, 8), 2561, 8},
      {"WebP one pixel too tall", img::webp(8, 2561), 8, 2561},
      {"interlaced PNG cut", truncated(img::png(300, 300, {.interlaced = true}), 0.7), 300, 300},
      {"baseline JPEG cut", truncated(img::jpeg(300, 300), 0.7), 300, 300},
      {"progressive JPEG cut", truncated(img::jpeg(300, 300, {.progressive = true}), 0.7), 300, 300},
      {"PNG missing only its end chunk", without_tail(img::png(64, 64), 12), 64, 64},
      {"JPEG missing only its end marker", without_tail(img::jpeg(64, 64), 2), 64, 64},
      {"WebP lossy cut", truncated(img::webp(300, 300), 0.7), 300, 300},
      {"WebP lossless cut", truncated(img::webp(300, 300, true), 0.7), 300, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(verify_provider_background(c.bytes, spec_for(c.bytes, c.width, c.height))), kDecodeFailed);
  }
}

TEST(ProviderBackground, ProgressiveJpegScanCountIsBounded) {
  // 448 scans decode; 704 scans of the same picture are refused.
  const std::string fewer = img::jpeg(16, 16, {.components = 1, .scans = img::many_scans(6)});
  const std::string more = img::jpeg(16, 16, {.components = 1, .scans = img::many_scans(10)});
  EXPECT_EQ(show(verify_provider_background(fewer, spec_for(fewer, 16, 16))), "kind 1");
  EXPECT_EQ(show(verify_provider_background(more, spec_for(more, 16, 16))), kDecodeFailed);
}

TEST(ProviderBackground, WebpGetsKindTwoAndTheWebpCacheName) {
  const std::string bytes = img::webp(48, 32);
  ProviderBackgroundSpec spec = spec_for(bytes, 48, 32);
  spec.url = "https://provider.example/images/background.jpg";
  const Result<BackgroundFormat> kind = verify_provider_background(bytes, spec);
  ASSERT_TRUE(kind) << kind.error().message;
  EXPECT_EQ(static_cast<int>(*kind), 2);
  const std::filesystem::path folder = std::filesystem::path("cache") / "backgrounds";
  const std::filesystem::path path = background_cache_path(folder, spec.sha256, *kind);
  EXPECT_EQ(path.parent_path(), folder);
  EXPECT_EQ(path.filename().string(), spec.sha256 + ".webp");
  EXPECT_EQ(background_cache_path(folder, spec.sha256, BackgroundFormat::Png).filename().string(),
            spec.sha256 + ".png");
  EXPECT_EQ(background_cache_path(folder, spec.sha256, BackgroundFormat::Jpeg).filename().string(),
            spec.sha256 + ".jpg");
}

// ---- the memory cap of each decoder, below the pixel limits --------------------

TEST(ImageDecoding, DecodedMemoryIsCapped) {
  const auto limits = [](std::uint64_t bytes) { return DecodeLimits{2560, 2560, bytes}; };
  // 100 x 100 RGBA 8-bit: 40,000 bytes decoded.
  const std::string png = img::png(100, 100, {.color_type = PNG_COLOR_TYPE_RGB_ALPHA});
  EXPECT_TRUE(decode_image(ImageKind::Png, png, limits(40000)));
  EXPECT_FALSE(decode_image(ImageKind::Png, png, limits(39999)));
  // 100 x 100 RGB: 30,000 bytes.
  const std::string webp = img::webp(100, 100, true);
  EXPECT_TRUE(decode_image(ImageKind::Webp, webp, limits(30000)));
  EXPECT_FALSE(decode_image(ImageKind::Webp, webp, limits(29999)));
  // 512 x 512 gray: 262,144 bytes of pixels, but a progressive file also
  // keeps all its coefficients (524,288 bytes) while it decodes.
  const std::string baseline = img::jpeg(512, 512, {.components = 1});
  const std::string progressive = img::jpeg(512, 512, {.components = 1, .progressive = true});
  EXPECT_TRUE(decode_image(ImageKind::Jpeg, baseline, limits(300000)));
  EXPECT_FALSE(decode_image(ImageKind::Jpeg, baseline, limits(262143)));
  EXPECT_FALSE(decode_image(ImageKind::Jpeg, progressive, limits(300000)));
  EXPECT_TRUE(decode_image(ImageKind::Jpeg, progressive, limits(2000000)));
}

// A reader takes only bytes of its own kind: the lossless WebP's bitstream
// without its RIFF container decodes in libwebp, but is no WebP file.
TEST(ImageDecoding, OnlyBytesOfTheNamedKindAreRead) {
  const DecodeLimits limits{2560, 2560, 1u << 24};
  const std::string webp = img::webp(16, 16, true);
  ASSERT_EQ(webp.substr(12, 4), "VP8L");
  const std::string bare = webp.substr(20);
  EXPECT_TRUE(decode_image(ImageKind::Webp, webp, limits));
  EXPECT_FALSE(decode_image(ImageKind::Webp, bare, limits));
  EXPECT_FALSE(read_image_header_size(ImageKind::Webp, bare));
  const std::string png = img::png(16, 16);
  EXPECT_FALSE(decode_image(ImageKind::Jpeg, png, limits));
  EXPECT_FALSE(read_image_header_size(ImageKind::Webp, png));
}

// A PNG inflates no more than its rows need, and nothing may follow the
// last row: a few kilobytes could otherwise inflate to gigabytes.
TEST(ImageDecoding, PngImageDataIsInflatedOnlyAsFarAsTheRows) {
  constexpr std::uint32_t kSide = 64;
  const std::string rows(std::size_t{kSide} * (kSide + 1), '\0');
  const DecodeLimits limits{2560, 2560, 2560u * 2560u * 4u};
  struct Case {
    const char* name;
    std::string bytes;
    bool decodes;
  };
  const Case cases[] = {
      {"exactly the rows", img::png_from_filtered(kSide, kSide, rows), true},
      {"64 MiB more after the last row", img::png_from_filtered(kSide, kSide, rows + std::string(64u << 20, '\0')),
       false},
      {"one byte more after the last row", img::png_from_filtered(kSide, kSide, rows + std::string(1, '\0')), false},
      {"compressed bytes after the stream's end", img::png_from_filtered(kSide, kSide, rows, "trailing"), false},
      {"one byte short", img::png_from_filtered(kSide, kSide, rows.substr(1)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_LT(c.bytes.size(), 200u * 1024u);
    EXPECT_EQ(decode_image(ImageKind::Png, c.bytes, limits).has_value(), c.decodes);
  }
}

TEST(ImageDecoding, FormatDetectionBySignature) {
  struct Case {
    std::string bytes;
    ImageKind kind;
  } cases[] = {
      {std::string("\x89PNG\r\n\x1a\n", 8), ImageKind::Png},
      {std::string("\xff\xd8\xff", 3), ImageKind::Jpeg},
      {std::string("RIFF\0\0\0\0WEBP", 12), ImageKind::Webp},
      {std::string("RIFF\0\0\0\0WAVE", 12), ImageKind::Unknown},
      {"GIF87a", ImageKind::Unsupported},
      {"BM....", ImageKind::Unsupported},
      {std::string("II*\0", 4), ImageKind::Unsupported},
      {std::string("MM\0*", 4), ImageKind::Unsupported},
      {std::string("\0\0\0\x1c" "ftypavif", 12), ImageKind::Unsupported},
      {std::string("\0\0\0\x1c" "ftypisom", 12), ImageKind::Unknown},
      {"P6\n1 1\n255\n", ImageKind::Unsupported},
      {"PK\3\4", ImageKind::Unknown},
      {"\x89PN", ImageKind::Unknown},
      {"", ImageKind::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(detect_image_kind(c.bytes), c.kind);
  }
}

// ---- the record ---------------------------------------------------------------------

constexpr const char* kFullSpec =
    R"({"enabled":true,"url":"https://p.example/bg.webp","sha256":"ab","width":1920,"height":1080,)"
    R"("focalX":1,"focalY":0.25,"scrim":-2,"extra":[1,{"x":null}]})";

TEST(ProviderBackgroundSpecRecord, ReadsEveryKeyAndTakesIntegersForFloats) {
  const ProviderBackgroundSpec expected{true, "https://p.example/bg.webp", "ab", 1920, 1080, 1.0, 0.25, -2.0};
  const Result<ProviderBackgroundSpec> from_text = parse_provider_background_spec_json(kFullSpec);
  ASSERT_TRUE(from_text) << from_text.error().message;
  EXPECT_EQ(*from_text, expected);
  const Result<json::Value> value = json::parse(kFullSpec);
  ASSERT_TRUE(value);
  const Result<ProviderBackgroundSpec> from_value = read_provider_background_spec(*value);
  ASSERT_TRUE(from_value) << from_value.error().message;
  EXPECT_EQ(*from_value, expected);
  // The array form, fields in declared order.
  const Result<ProviderBackgroundSpec> from_array =
      parse_provider_background_spec_json(R"([true,"https://p.example/bg.webp","ab",1920,1080,1,0.25,-2])");
  ASSERT_TRUE(from_array) << from_array.error().message;
  EXPECT_EQ(*from_array, expected);
}

TEST(ProviderBackgroundSpecRecord, RefusesWhatTheRecordCannotHold) {
  const std::string base = R"("enabled":true,"url":"u","sha256":"s","focalX":0,"focalY":0,"scrim":0)";
  struct Case {
    std::string text;
    const char* error;  // prefix; the text reader adds the position
  } cases[] = {
      {"{" + base + R"(,"width":1})", "missing field `height`"},
      {R"({"url":"u"})", "missing field `enabled`"},
      {"{" + base + R"(,"width":1,"height":1,"url":"v"})", "duplicate field `url`"},
      {"{" + base + R"(,"width":-1,"height":1})", "invalid value: integer `-1`, expected u32"},
      {"{" + base + R"(,"width":1.5,"height":1})", "invalid type: floating point `1.5`, expected u32"},
      {"{" + base + R"(,"width":1,"height":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"{" + base + R"(,"width":1,"height":"1"})", "invalid type: string \"1\", expected u32"},
      {R"({"enabled":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"enabled":true,"url":null})", "invalid type: null, expected a string"},
      {R"({"enabled":true,"url":"u","sha256":"s","width":1,"height":1,"focalX":"0.5"})",
       "invalid type: string \"0.5\", expected f64"},
      {R"({"enabled":true,"url":"u","sha256":"s","width":1,"height":1,"focalX":0,"focalY":0,"scrim":true})",
       "invalid type: boolean `true`, expected f64"},
      {R"("https://p.example/bg.png")",
       "invalid type: string \"https://p.example/bg.png\", expected struct ProviderBackgroundSpec"},
      {R"([true,"u","s",1,1,0,0])", "invalid length 7, expected struct ProviderBackgroundSpec with 8 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<ProviderBackgroundSpec> r = parse_provider_background_spec_json(c.text);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
    EXPECT_NE(r.error().message.find(" at line 1 column "), std::string::npos) << r.error().message;
    // A parsed value gives the same error without a position; its parse kept
    // only the last of repeated keys.
    const Result<json::Value> value = json::parse(c.text);
    ASSERT_TRUE(value);
    const Result<ProviderBackgroundSpec> from_value = read_provider_background_spec(*value);
    if (std::string_view(c.error).starts_with("duplicate")) {
      ASSERT_TRUE(from_value) << from_value.error().message;
      EXPECT_EQ(from_value->url, "v");
    } else {
      ASSERT_FALSE(from_value);
      EXPECT_EQ(from_value.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace tovra::servers
