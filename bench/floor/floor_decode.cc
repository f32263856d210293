// bench/floor/floor_decode.cc: floor (d), decoding a PNG or JPEG input alone,
// with the library velk reads it through, into a raster of RGBA words, the
// least work velk's loading can do on such a file: libpng with its own
// transformations to 8-bit RGBA, libjpeg-turbo straight into RGBA rows.
//
//   floor_decode IN.png|IN.jpg REPS
//
// The raster is allocated and touched before the clock starts.
#include <png.h>
#include <setjmp.h>
#include <stdint.h>
#include <string.h>

// jpeglib.h needs FILE and size_t first.
#include <stdio.h>

#include <jpeglib.h>

#include <memory>
#include <new>
#include <vector>

#include "bench/floor/floor.h"

namespace {

struct JpegFail {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

void jpeg_fail(j_common_ptr c) { longjmp(reinterpret_cast<JpegFail*>(c->err)->jump, 1); }

bool decode_jpeg(const char* name, uint32_t* raster, uint32_t& w, uint32_t& h);

// The size, from the PNG header or the JPEG decoder's (raster null).
bool size_of(const char* name, bool& png, uint32_t& w, uint32_t& h) {
  FILE* f = fopen(name, "rb");
  if (f == nullptr) return false;
  unsigned char head[24];
  const size_t got = fread(head, 1, sizeof head, f);
  fclose(f);
  png = got >= 24 && memcmp(head, "\x89PNG", 4) == 0;
  if (!png) return decode_jpeg(name, nullptr, w, h);
  w = uint32_t(head[16]) << 24 | head[17] << 16 | head[18] << 8 | head[19];
  h = uint32_t(head[20]) << 24 | head[21] << 16 | head[22] << 8 | head[23];
  return true;
}

bool decode_png(const char* name, uint32_t* raster, uint32_t w, uint32_t h) {
  FILE* f = fopen(name, "rb");
  if (f == nullptr) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_read_info(png, info);
  png_set_expand(png);
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  png_set_filler(png, 0xff, PNG_FILLER_AFTER);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  for (int p = 0; p < passes; p++)
    for (uint32_t r = 0; r < h; r++)
      png_read_row(png, reinterpret_cast<png_bytep>(raster + size_t(r) * w), nullptr);
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  fclose(f);
  return true;
}

bool decode_jpeg(const char* name, uint32_t* raster, uint32_t& w, uint32_t& h) {
  FILE* f = fopen(name, "rb");
  if (f == nullptr) return false;
  jpeg_decompress_struct c;
  JpegFail err;
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&c);
    fclose(f);
    return false;
  }
  jpeg_create_decompress(&c);
  jpeg_stdio_src(&c, f);
  jpeg_read_header(&c, TRUE);
  w = c.image_width;
  h = c.image_height;
  if (raster != nullptr) {
    c.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&c);
    JSAMPROW rows[16];
    while (c.output_scanline < c.output_height) {
      JDIMENSION n = c.output_height - c.output_scanline;
      if (n > 16) n = 16;
      for (JDIMENSION k = 0; k < n; k++)
        rows[k] = reinterpret_cast<JSAMPROW>(raster + size_t(c.output_scanline + k) * w);
      jpeg_read_scanlines(&c, rows, n);
    }
    jpeg_finish_decompress(&c);
  }
  jpeg_destroy_decompress(&c);
  fclose(f);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: floor_decode IN.png|IN.jpg REPS\n");
    return 2;
  }
  const long reps = floor_count_arg(argv[2], "REPS");
  bool png = false;
  uint32_t w = 0, h = 0;
  if (!size_of(argv[1], png, w, h)) {
    fprintf(stderr, "floor_decode: cannot read %s\n", argv[1]);
    return 1;
  }
  std::unique_ptr<uint32_t[]> raster(new (std::nothrow) uint32_t[size_t(w) * h]);
  if (!raster) return 1;
  memset(raster.get(), 0, size_t(w) * h * 4);
  FloorBest best;
  for (long k = 0; k < reps; k++) {
    const double t0 = floor_now();
    const bool ok =
        png ? decode_png(argv[1], raster.get(), w, h) : decode_jpeg(argv[1], raster.get(), w, h);
    if (!ok) return 1;
    best.add(floor_now() - t0);
  }
  floor_report(png ? "decode_png" : "decode_jpeg", best.seconds);
  return 0;
}
