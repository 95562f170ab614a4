#include "desktop/servers/image_decoding.h"

#include <csetjmp>
#include <cstddef>
#include <cstdio>  // jpeglib.h needs FILE
#include <cstring>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>  // after jpeglib.h: the message codes
#include <png.h>
#include <zlib.h>
#include <webp/decode.h>

namespace tovra::servers {

namespace {

bool starts_with(std::string_view bytes, std::string_view signature) {
  return bytes.substr(0, signature.size()) == signature;
}

using namespace std::string_view_literals;

// Signatures of image formats this program does not take.
constexpr std::string_view kOtherSignatures[] = {
    "GIF87a"sv,
    "GIF89a"sv,
    "BM"sv,                                  // BMP
    "II*\0"sv, "MM\0*"sv,                    // TIFF
    "II+\0"sv, "MM\0+"sv,                    // BigTIFF
    "\0\0\1\0"sv, "\0\0\2\0"sv,              // ICO, CUR
    "8BPS"sv,                                // Photoshop
    "DDS "sv,
    "qoif"sv,
    "farbfeld"sv,
    "#?RADIANCE"sv, "#?RGBE"sv,              // Radiance HDR
    "\x76\x2f\x31\x01"sv,                    // OpenEXR
    "\xff\x4f\xff\x51"sv,                    // JPEG 2000 codestream
    "\0\0\0\x0cjP  \r\n\x87\n"sv,            // JPEG 2000
    "\xff\x0a"sv,                            // JPEG XL codestream
    "\0\0\0\x0cJXL \r\n\x87\n"sv,            // JPEG XL container
};

// ISO base media files (AVIF, HEIF) carry their brand after "ftyp".
bool is_heif_family(std::string_view bytes) {
  if (bytes.size() < 12 || bytes.substr(4, 4) != "ftyp") return false;
  const std::string_view brand = bytes.substr(8, 4);
  for (std::string_view b : {"avif"sv, "avis"sv, "heic"sv, "heix"sv, "hevc"sv, "hevx"sv, "heim"sv, "heis"sv,
                             "mif1"sv, "msf1"sv}) {
    if (brand == b) return true;
  }
  return false;
}

// Netpbm: "P1" to "P7" followed by white space.
bool is_netpbm(std::string_view bytes) {
  return bytes.size() >= 3 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '7' &&
         (bytes[2] == ' ' || bytes[2] == '\t' || bytes[2] == '\n' || bytes[2] == '\r');
}

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n"sv;

std::uint32_t read_be32(std::string_view bytes, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

bool within_limits(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel,
                   const DecodeLimits& limits) {
  return width <= limits.max_width && height <= limits.max_height &&
         width * height * bytes_per_pixel <= limits.max_bytes;
}

// ---- PNG ----------------------------------------------------------------------
//
// libpng reports errors by longjmp. The functions that call setjmp hold no
// objects with destructors, and everything they change lives in the session
// that the caller owns.

struct PngSession {
  png_structp png = nullptr;
  png_infop info = nullptr;
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  std::size_t rowbytes = 0;
  int passes = 1;
};

void png_read_input(png_structp png, png_bytep out, std::size_t length) {
  auto* s = static_cast<PngSession*>(png_get_io_ptr(png));
  if (length > s->size - s->pos) png_error(png, "unexpected end of data");
  std::memcpy(out, s->data + s->pos, length);
  s->pos += length;
}

[[noreturn]] void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_quiet(png_structp, png_const_charp) {}

bool png_start(PngSession* s, const DecodeLimits* limits) {
  if (setjmp(png_jmpbuf(s->png))) return false;
  png_set_read_fn(s->png, s, png_read_input);
  png_set_user_limits(s->png, limits->max_width, limits->max_height);
  // The pixels need no ancillary chunk; skipping them all keeps compressed
  // text and profile chunks from being inflated into memory.
  png_set_keep_unknown_chunks(s->png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_read_info(s->png, s->info);
  s->width = png_get_image_width(s->png, s->info);
  s->height = png_get_image_height(s->png, s->info);
  s->passes = png_set_interlace_handling(s->png);
  png_read_update_info(s->png, s->info);
  s->rowbytes = png_get_rowbytes(s->png, s->info);
  return true;
}

// One row buffer serves every row of every pass: the pixels are not kept.
// The chunks after the pixels are read up to IEND, so a cut file fails.
bool png_rows(PngSession* s, unsigned char* row) {
  if (setjmp(png_jmpbuf(s->png))) return false;
  for (int pass = 0; pass < s->passes; ++pass) {
    for (png_uint_32 y = 0; y < s->height; ++y) png_read_row(s->png, row, nullptr);
  }
  png_read_end(s->png, nullptr);
  return true;
}

std::optional<ImageSize> png_header_size(std::string_view bytes) {
  // The first chunk must be IHDR: length 13, type, width, height, ...
  if (bytes.size() < 24 || !starts_with(bytes, kPngSignature) || read_be32(bytes, 8) != 13 ||
      bytes.substr(12, 4) != "IHDR") {
    return std::nullopt;
  }
  const std::uint32_t width = read_be32(bytes, 16);
  const std::uint32_t height = read_be32(bytes, 20);
  constexpr std::uint32_t kMax = 0x7fffffff;
  if (width == 0 || height == 0 || width > kMax || height > kMax) return std::nullopt;
  return ImageSize{width, height};
}

// The exact size of the filtered image data an IHDR describes: each row of
// each Adam7 pass (or of the whole image) with its filter byte. Absent for a
// header libpng would refuse anyway.
std::optional<std::uint64_t> png_filtered_size(std::string_view bytes) {
  if (bytes.size() < 29) return std::nullopt;
  const std::uint64_t width = read_be32(bytes, 16), height = read_be32(bytes, 20);
  const unsigned depth = static_cast<unsigned char>(bytes[24]);
  const unsigned color = static_cast<unsigned char>(bytes[25]);
  const unsigned interlace = static_cast<unsigned char>(bytes[28]);
  unsigned channels = 0;
  switch (color) {
    case 0: case 3: channels = 1; break;
    case 2: channels = 3; break;
    case 4: channels = 2; break;
    case 6: channels = 4; break;
    default: return std::nullopt;
  }
  const std::uint64_t bits = std::uint64_t{channels} * depth;
  if (bits == 0 || bits > 64) return std::nullopt;
  const auto rows_size = [&](std::uint64_t w, std::uint64_t h) -> std::uint64_t {
    if (w == 0 || h == 0) return 0;
    return h * (1 + (w * bits + 7) / 8);
  };
  if (interlace == 0) return rows_size(width, height);
  if (interlace != 1) return std::nullopt;
  // Adam7: start column and row, and step, of the seven passes.
  constexpr unsigned kStart[7][2] = {{0, 0}, {4, 0}, {0, 4}, {2, 0}, {0, 2}, {1, 0}, {0, 1}};
  constexpr unsigned kStep[7][2] = {{8, 8}, {8, 8}, {4, 8}, {4, 4}, {2, 4}, {2, 2}, {1, 2}};
  std::uint64_t total = 0;
  for (int p = 0; p < 7; ++p) {
    const std::uint64_t w = width > kStart[p][0] ? (width - kStart[p][0] + kStep[p][0] - 1) / kStep[p][0] : 0;
    const std::uint64_t h = height > kStart[p][1] ? (height - kStart[p][1] + kStep[p][1] - 1) / kStep[p][1] : 0;
    total += rows_size(w, h);
  }
  return total;
}

// Inflates the IDAT stream once, counting and discarding, before libpng
// decodes: no more than the rows need is ever inflated (a small file can
// inflate to gigabytes), and the stream must end exactly with the last row,
// with nothing compressed after it.
bool png_image_data_fits(std::string_view bytes, std::uint64_t expected) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  std::vector<unsigned char> scratch(64 * 1024);
  std::uint64_t produced = 0;
  bool ended = false, sound = true;
  for (std::size_t at = 8; sound && at + 12 <= bytes.size();) {
    const std::uint32_t length = read_be32(bytes, at);
    if (length > bytes.size() - at - 12) break;  // libpng reports the cut itself
    const std::string_view type = bytes.substr(at + 4, 4);
    if (type == "IEND") break;
    if (type == "IDAT") {
      if (ended) {
        sound = length == 0;
      } else {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + at + 8));
        z.avail_in = length;
        while (z.avail_in > 0 && !ended && sound) {
          z.next_out = scratch.data();
          z.avail_out = static_cast<uInt>(scratch.size());
          const int rc = inflate(&z, Z_NO_FLUSH);
          produced += scratch.size() - z.avail_out;
          if (produced > expected) sound = false;
          else if (rc == Z_STREAM_END) ended = true;
          else if (rc != Z_OK && rc != Z_BUF_ERROR) sound = false;
          else if (rc == Z_BUF_ERROR && z.avail_out != 0) break;  // needs the next chunk
        }
        if (ended && z.avail_in > 0) sound = false;
      }
    }
    at += 12 + std::size_t{length};
  }
  inflateEnd(&z);
  return sound && ended && produced == expected;
}

std::optional<ImageSize> png_decode(std::string_view bytes, const DecodeLimits& limits) {
  // The header's size is held to the limits before anything is inflated.
  const std::optional<ImageSize> header = png_header_size(bytes);
  if (!header || header->width > limits.max_width || header->height > limits.max_height) return std::nullopt;
  const std::optional<std::uint64_t> filtered = png_filtered_size(bytes);
  if (!filtered || *filtered > 2 * limits.max_bytes + 7 * std::uint64_t{header->height}) return std::nullopt;
  if (!png_image_data_fits(bytes, *filtered)) return std::nullopt;
  PngSession s;
  s.data = reinterpret_cast<const unsigned char*>(bytes.data());
  s.size = bytes.size();
  s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
  if (s.png == nullptr) return std::nullopt;
  s.info = png_create_info_struct(s.png);
  std::optional<ImageSize> result;
  // png_start refuses sizes over the limits (png_set_user_limits).
  if (s.info != nullptr && png_start(&s, &limits) && std::uint64_t{s.rowbytes} * s.height <= limits.max_bytes) {
    std::vector<unsigned char> row(s.rowbytes);
    if (png_rows(&s, row.data())) result = ImageSize{s.width, s.height};
  }
  png_destroy_read_struct(&s.png, &s.info, nullptr);
  return result;
}

// ---- JPEG ---------------------------------------------------------------------
//
// libjpeg reports errors through its error manager; ours longjmps back to the
// function that set the jump, which again holds nothing with a destructor.

// A progressive file can repeat tiny scans, each costing a pass over the
// whole coefficient buffer; real files have a few dozen at most.
constexpr int kMaxJpegScans = 500;

struct JpegErrors {
  jpeg_error_mgr mgr;  // first, so that cinfo->err points at the whole struct
  std::jmp_buf jump;
};

struct JpegSession {
  jpeg_decompress_struct cinfo;
  JpegErrors errors;
  jpeg_progress_mgr progress;
};

[[noreturn]] void jpeg_fail(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1); }

// Warnings that mean the entropy-coded data is cut short or broken; libjpeg
// would go on with made-up pixels.
void jpeg_message(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  switch (cinfo->err->msg_code) {
    case JWRN_ARITH_BAD_CODE:
    case JWRN_BOGUS_PROGRESSION:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_JPEG_EOF:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
      jpeg_fail(cinfo);
    default:
      break;
  }
}

void jpeg_quiet(j_common_ptr) {}

void jpeg_scan_limit(j_common_ptr cinfo) {
  if (cinfo->is_decompressor && reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxJpegScans) {
    jpeg_fail(cinfo);
  }
}

// Reads the header; with `limits`, also decodes every scanline under them.
bool jpeg_run(JpegSession* s, const unsigned char* data, std::size_t size, const DecodeLimits* limits) {
  if (setjmp(s->errors.jump)) return false;
  jpeg_create_decompress(&s->cinfo);
  s->progress.progress_monitor = jpeg_scan_limit;
  s->cinfo.progress = &s->progress;
  jpeg_mem_src(&s->cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&s->cinfo, TRUE);
  if (limits == nullptr) return true;
  if (s->cinfo.image_width > limits->max_width || s->cinfo.image_height > limits->max_height) return false;
  jpeg_calc_output_dimensions(&s->cinfo);
  const std::uint64_t row_size = std::uint64_t{s->cinfo.output_width} * s->cinfo.output_components;
  if (row_size * s->cinfo.output_height > limits->max_bytes) return false;
  // Caps libjpeg's own buffers too (the coefficients of a progressive file):
  // with no backing store, asking for more is an error.
  s->cinfo.mem->max_memory_to_use = static_cast<long>(limits->max_bytes);
  jpeg_start_decompress(&s->cinfo);
  JSAMPARRAY row = (*s->cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&s->cinfo), JPOOL_IMAGE,
                                                 static_cast<JDIMENSION>(row_size), 1);
  while (s->cinfo.output_scanline < s->cinfo.output_height) {
    if (jpeg_read_scanlines(&s->cinfo, row, 1) != 1) return false;
  }
  return true;
}

std::optional<ImageSize> jpeg_session(std::string_view bytes, const DecodeLimits* limits) {
  JpegSession s{};
  s.cinfo.err = jpeg_std_error(&s.errors.mgr);
  s.errors.mgr.error_exit = jpeg_fail;
  s.errors.mgr.emit_message = jpeg_message;
  s.errors.mgr.output_message = jpeg_quiet;
  std::optional<ImageSize> result;
  if (jpeg_run(&s, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), limits)) {
    if (limits == nullptr) {
      result = ImageSize{s.cinfo.image_width, s.cinfo.image_height};
    } else {
      result = ImageSize{s.cinfo.output_width, s.cinfo.output_height};
    }
  }
  jpeg_destroy_decompress(&s.cinfo);  // safe on a struct that was never created: it is zeroed
  return result;
}

// ---- WebP ---------------------------------------------------------------------

std::optional<ImageSize> webp_header_size(std::string_view bytes) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &features) !=
      VP8_STATUS_OK) {
    return std::nullopt;
  }
  return ImageSize{static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height)};
}

std::optional<ImageSize> webp_decode(std::string_view bytes, const DecodeLimits& limits) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return std::nullopt;
  if (WebPGetFeatures(data, bytes.size(), &config.input) != VP8_STATUS_OK) return std::nullopt;
  const int channels = config.input.has_alpha ? 4 : 3;
  if (config.input.width <= 0 || config.input.height <= 0 ||
      !within_limits(static_cast<std::uint64_t>(config.input.width), static_cast<std::uint64_t>(config.input.height),
                     static_cast<std::uint64_t>(channels), limits)) {
    return std::nullopt;
  }
  config.output.colorspace = config.input.has_alpha ? MODE_RGBA : MODE_RGB;
  const VP8StatusCode status = WebPDecode(data, bytes.size(), &config);
  const ImageSize decoded{static_cast<std::uint32_t>(config.output.width),
                          static_cast<std::uint32_t>(config.output.height)};
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) return std::nullopt;
  return decoded;
}

}  // namespace

ImageKind detect_image_kind(std::string_view bytes) {
  if (starts_with(bytes, kPngSignature)) return ImageKind::Png;
  if (starts_with(bytes, "\xff\xd8\xff"sv)) return ImageKind::Jpeg;
  if (bytes.size() >= 12 && starts_with(bytes, "RIFF"sv) && bytes.substr(8, 4) == "WEBP") return ImageKind::Webp;
  for (std::string_view signature : kOtherSignatures) {
    if (starts_with(bytes, signature)) return ImageKind::Unsupported;
  }
  if (is_heif_family(bytes) || is_netpbm(bytes)) return ImageKind::Unsupported;
  return ImageKind::Unknown;
}

// Each reader takes only bytes of its own kind: libwebp, for one, would also
// decode a bare VP8L stream without its RIFF container.
std::optional<ImageSize> read_image_header_size(ImageKind kind, std::string_view bytes) {
  if (detect_image_kind(bytes) != kind) return std::nullopt;
  switch (kind) {
    case ImageKind::Png: return png_header_size(bytes);
    case ImageKind::Jpeg: return jpeg_session(bytes, nullptr);
    case ImageKind::Webp: return webp_header_size(bytes);
    default: return std::nullopt;
  }
}

std::optional<ImageSize> decode_image(ImageKind kind, std::string_view bytes, const DecodeLimits& limits) {
  if (detect_image_kind(bytes) != kind) return std::nullopt;
  switch (kind) {
    case ImageKind::Png: return png_decode(bytes, limits);
    case ImageKind::Jpeg: return jpeg_session(bytes, &limits);
    case ImageKind::Webp: return webp_decode(bytes, limits);
    default: return std::nullopt;
  }
}

}  // namespace tovra::servers
