#pragma once
// Images made in the tests with the same libraries the checks decode with.
// The encoders write row by row, so a large image that compresses well costs
// little memory.

#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>
#include <zlib.h>

namespace tovra::servers::test_images {

// A pattern that neither compresses to nothing nor looks like noise.
inline unsigned char sample(std::uint32_t x, std::uint32_t y, std::uint32_t channel) {
  return static_cast<unsigned char>(((x ^ y) * 7 + (x * y >> 4) + channel * 85) & 0xff);
}

struct PngOptions {
  int color_type = PNG_COLOR_TYPE_GRAY;
  int bit_depth = 8;
  bool interlaced = false;
  bool flat = false;  // all zero pixels: a huge image stays tiny
};

inline std::string png(std::uint32_t width, std::uint32_t height, const PngOptions& o = {}) {
  std::string out;
  png_structp png = png_create_write_struct(
      PNG_LIBPNG_VER_STRING, nullptr,
      [](png_structp, png_const_charp message) {
        std::fprintf(stderr, "test png encoder: %s\n", message);
        std::abort();
      },
      nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, std::size_t length) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), length);
      },
      nullptr);
  png_set_IHDR(png, info, width, height, o.bit_depth, o.color_type,
               o.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const int passes = png_set_interlace_handling(png);
  const std::size_t rowbytes = png_get_rowbytes(png, info);
  std::vector<unsigned char> row(rowbytes);
  for (int pass = 0; pass < passes; ++pass) {
    for (std::uint32_t y = 0; y < height; ++y) {
      if (!o.flat) {
        for (std::size_t i = 0; i < rowbytes; ++i) row[i] = sample(static_cast<std::uint32_t>(i), y, 0);
      }
      png_write_row(png, row.data());
    }
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// An 8-bit gray PNG put together by hand around `filtered` (the rows with
// their filter bytes, or whatever a test wants inflated), compressed as one
// IDAT, followed by `after_stream` inside the same IDAT.
inline std::string png_from_filtered(std::uint32_t width, std::uint32_t height, const std::string& filtered,
                                     const std::string& after_stream = {}) {
  const auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  const auto chunk = [&](const std::string& type, const std::string& data) {
    const std::string body = type + data;
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    return be32(static_cast<std::uint32_t>(data.size())) + body + be32(static_cast<std::uint32_t>(crc));
  };
  uLongf size = compressBound(static_cast<uLong>(filtered.size()));
  std::string compressed(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(compressed.data()), &size, reinterpret_cast<const Bytef*>(filtered.data()),
                static_cast<uLong>(filtered.size()), 9) != Z_OK)
    std::abort();
  compressed.resize(size);
  const std::string header = be32(width) + be32(height) + std::string("\x08\x00\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", compressed + after_stream) +
         chunk("IEND", "");
}

struct JpegOptions {
  int components = 3;  // 1 gray, 3 RGB
  bool progressive = false;
  std::vector<jpeg_scan_info> scans = {};  // a scan script of its own, when not empty
};

inline std::string jpeg(std::uint32_t width, std::uint32_t height, const JpegOptions& o = {}) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr errors;
  cinfo.err = jpeg_std_error(&errors);  // its error_exit ends the test program
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = o.components;
  cinfo.in_color_space = o.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  if (o.progressive) jpeg_simple_progression(&cinfo);
  if (!o.scans.empty()) {
    cinfo.scan_info = o.scans.data();
    cinfo.num_scans = static_cast<int>(o.scans.size());
  }
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<unsigned char> row(static_cast<std::size_t>(width) * static_cast<std::size_t>(o.components));
  while (cinfo.next_scanline < height) {
    for (std::uint32_t x = 0; x < width; ++x) {
      for (int c = 0; c < o.components; ++c) {
        row[x * static_cast<std::uint32_t>(o.components) + static_cast<std::uint32_t>(c)] =
            sample(x, cinfo.next_scanline, static_cast<std::uint32_t>(c));
      }
    }
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

// A progressive scan script for one gray component: every coefficient gets
// its own first scan at point transform `al` and `al` refinement scans, so
// the file has 64 * (al + 1) scans.
inline std::vector<jpeg_scan_info> many_scans(int al) {
  std::vector<jpeg_scan_info> scans;
  const auto add = [&](int k, int ah, int low) {
    jpeg_scan_info scan{};
    scan.comps_in_scan = 1;
    scan.component_index[0] = 0;
    scan.Ss = k;
    scan.Se = k;
    scan.Ah = ah;
    scan.Al = low;
    scans.push_back(scan);
  };
  for (int k = 0; k < 64; ++k) add(k, 0, al);
  for (int a = al; a > 0; --a) {
    for (int k = 0; k < 64; ++k) add(k, a, a - 1);
  }
  return scans;
}

inline std::string webp(int width, int height, bool lossless = false) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        rgb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3 +
            static_cast<std::size_t>(c)] =
            sample(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(c));
      }
    }
  }
  std::uint8_t* output = nullptr;
  const std::size_t size = lossless ? WebPEncodeLosslessRGB(rgb.data(), width, height, width * 3, &output)
                                    : WebPEncodeRGB(rgb.data(), width, height, width * 3, 80.0f, &output);
  std::string out(reinterpret_cast<const char*>(output), size);
  WebPFree(output);
  return out;
}

// A valid 1 x 1 GIF.
inline std::string gif() {
  static const unsigned char bytes[] = {
      'G',  'I',  'F',  '8',  '9',  'a',  0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0xff, 0xff, 0xff,
      0x00, 0x00, 0x00, 0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00,
      0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

}  // namespace tovra::servers::test_images
