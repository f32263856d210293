// tests/support/image_files.cc: writes fixture PNGs and JPEGs through libpng
// and libjpeg, and decodes a JPEG's samples with libjpeg's defaults.
#include "tests/support/image_files.h"

#include <png.h>
#include <setjmp.h>
#include <stdio.h>
#include <string.h>

// jpeglib.h needs FILE and size_t first.
#include <jpeglib.h>

namespace {

// libjpeg sees only the jpeg_error_mgr part. mgr must stay the first member, because jpeg_fail
// casts that pointer back to the whole struct to reach jump.
struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

// Replaces libjpeg's default error_exit, which ends the process. The jump lands in the setjmp
// branch of WriteJpeg or DecodeJpeg, which frees the codec, closes the file and returns false.
void jpeg_fail(j_common_ptr cinfo) { longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1); }

}  // namespace

// Emits the bytes in order, with every multi-byte field going through u16 and u32 so that one flag
// sets the byte order. The block is 32 bytes with an orientation and 20 without: 6 of prefix, 8 of
// header, 2 of entry count, 12 for the entry if present, and 4 for the next-directory offset.
std::vector<uint8_t> ExifBlock(int orientation, bool big) {
  std::vector<uint8_t> b = {'E', 'x', 'i', 'f', 0, 0};
  auto u16 = [&](uint32_t v) {
    if (big) {
      b.push_back(uint8_t(v >> 8));
      b.push_back(uint8_t(v));
    } else {
      b.push_back(uint8_t(v));
      b.push_back(uint8_t(v >> 8));
    }
  };
  auto u32 = [&](uint32_t v) {
    if (big) {
      u16(v >> 16);
      u16(v & 0xffff);
    } else {
      u16(v & 0xffff);
      u16(v >> 16);
    }
  };
  b.push_back(big ? 'M' : 'I');
  b.push_back(big ? 'M' : 'I');
  u16(42);
  // The offset of the first directory counts from the byte order mark, not from the Exif prefix,
  // so 8 means right after this header.
  u32(8);
  u16(orientation != 0 ? 1 : 0);
  if (orientation != 0) {
    u16(0x0112);
    u16(3);
    u32(1);
    // A 16-bit value sits in the first two bytes of the four-byte value field in either byte
    // order, so the padding follows it. Orientation 6 gives 00 06 00 00 big-endian and 06 00 00 00
    // little-endian.
    u16(uint32_t(orientation));
    u16(0);
  }
  u32(0);
  return b;
}

bool WritePng(const std::string& path, const PngSpec& s) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  // A null png leaves info null too, so the short circuit keeps png_jmpbuf from touching it. Later
  // libpng errors come back here and share the same cleanup.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    fclose(f);
    return false;
  }
  png_init_io(png, f);
  // Huge declared sizes are written as they are, for the refusals.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  const uint32_t dw = s.declared_width ? s.declared_width : s.width;
  const uint32_t dh = s.declared_height ? s.declared_height : s.height;
  png_set_IHDR(png, info, dw, dh, s.bits, s.colour_type,
               s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (s.colour_type == PNG_COLOR_TYPE_PALETTE) {
    // Integer division drops an incomplete last entry.
    std::vector<png_color> colours(s.palette.size() / 3);
    for (size_t k = 0; k < colours.size(); k++)
      colours[k] = {s.palette[3 * k], s.palette[3 * k + 1], s.palette[3 * k + 2]};
    png_set_PLTE(png, info, colours.data(), int(colours.size()));
    if (!s.trns.empty()) png_set_tRNS(png, info, s.trns.data(), int(s.trns.size()), nullptr);
  } else if (!s.trns.empty()) {
    // Without a palette, tRNS holds a single transparent colour rather than a list of alphas: one
    // grey sample, or three for RGB.
    png_color_16 c;
    memset(&c, 0, sizeof c);
    c.gray = s.trns[0];
    if (s.trns.size() >= 3) {
      c.red = s.trns[0];
      c.green = s.trns[1];
      c.blue = s.trns[2];
    }
    png_set_tRNS(png, info, nullptr, 0, &c);
  }
  std::vector<uint8_t> exif;
  if (s.exif_orientation != 0) {
    exif = ExifBlock(s.exif_orientation, true);
    // An eXIf chunk starts at the TIFF header, so the six prefix bytes that a JPEG needs are
    // skipped.
    png_set_eXIf_1(png, info, png_uint_32(exif.size() - 6), exif.data() + 6);
  }
  png_write_info(png, info);
  if (s.bits == 16) png_set_swap(png);  // the samples are host-order words
  const int channels = s.colour_type == 0 || s.colour_type == 3 ? 1
                       : s.colour_type == 4                     ? 2
                       : s.colour_type == 2                     ? 3
                                                                : 4;
  const size_t per_row = size_t(s.width) * channels;
  std::vector<std::vector<uint8_t>> rows(s.height);
  // With a declared size the rows stay empty and the samples are never read.
  for (uint32_t r = 0; r < s.height && s.declared_width == 0 && s.declared_height == 0; r++) {
    std::vector<uint8_t>& row = rows[r];
    // Rounds up to whole bytes, so 5 one-bit pixels take (5 + 7) / 8 = 1 byte. The zero fill
    // matters because packed samples are ORed in.
    row.assign((per_row * s.bits + 7) / 8, 0);
    for (size_t k = 0; k < per_row; k++) {
      const uint16_t v = s.samples[size_t(r) * per_row + k];
      if (s.bits == 16) {
        memcpy(&row[2 * k], &v, 2);
      } else if (s.bits == 8) {
        row[k] = uint8_t(v);
      } else {
        const size_t bit = k * size_t(s.bits);
        // Packs from the high bits down. At 2 bits, sample 5 starts at bit 10, so it goes to byte
        // 1 shifted left by 8 - 2 - 2 = 4. A value must fit in its depth or it spills into its
        // neighbours.
        row[bit / 8] |= uint8_t(v << (8 - s.bits - int(bit % 8)));
      }
    }
  }
  if (s.declared_width == 0 && s.declared_height == 0) {
    std::vector<png_bytep> pointers(s.height);
    for (uint32_t r = 0; r < s.height; r++) pointers[r] = rows[r].data();
    // Takes the whole image at once because libpng goes over the rows several times when
    // interlacing.
    png_write_image(png, pointers.data());
  } else {
    // One empty row of the declared width, then the end: the data cannot
    // hold what the header declares.
    std::vector<uint8_t> row((size_t(dw) * channels * s.bits + 7) / 8, 0);
    png_write_row(png, row.data());
    // Pushes the pending compressed data out to the file. png_write_end is skipped on this path,
    // so no IEND chunk follows.
    png_write_flush(png);
    png_destroy_write_struct(&png, &info);
    return fclose(f) == 0;
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  // Buffered bytes may reach the disk only at the close, so its result decides success.
  return fclose(f) == 0;
}

bool WriteJpeg(const std::string& path, const JpegSpec& s) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  jpeg_compress_struct c;
  JpegError err;
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    fclose(f);
    return false;
  }
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, f);
  c.image_width = s.width;
  c.image_height = s.height;
  c.input_components = s.components;
  c.in_color_space = s.components == 1 ? JCS_GRAYSCALE : s.components == 4 ? JCS_CMYK : JCS_RGB;
  // Picks the stored colour space from in_color_space, which must be set first. It also resets the
  // quality and scan settings, so those calls come after it.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, s.quality, TRUE);
  if (s.progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  if (s.exif_orientation != 0) {
    const std::vector<uint8_t> exif = ExifBlock(s.exif_orientation, s.exif_big_endian);
    // Markers are accepted only between jpeg_start_compress and the first scanline.
    jpeg_write_marker(&c, JPEG_APP0 + 1, exif.data(), unsigned(exif.size()));
  }
  const size_t per_row = size_t(s.width) * s.components;
  // jpeg_write_scanlines advances next_scanline, which also selects the source row.
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(s.samples.data() + c.next_scanline * per_row);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return fclose(f) == 0;
}

bool DecodeJpeg(const std::string& path, uint32_t& width, uint32_t& height,
                std::vector<uint8_t>& rgb) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  jpeg_decompress_struct c;
  JpegError err;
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
  // jpeg_read_header chooses a default output space, so the override has to follow it and precede
  // jpeg_start_decompress. Grey files then also give three samples per pixel.
  c.out_color_space = JCS_RGB;
  jpeg_start_decompress(&c);
  // The output sizes are valid only once decompression has started.
  width = c.output_width;
  height = c.output_height;
  rgb.assign(size_t(width) * height * 3, 0);
  while (c.output_scanline < c.output_height) {
    JSAMPROW row = rgb.data() + size_t(c.output_scanline) * width * 3;
    jpeg_read_scanlines(&c, &row, 1);
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  fclose(f);
  return true;
}
