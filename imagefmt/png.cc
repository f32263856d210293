// imagefmt/png.cc: PNG decoding through libpng into the caller's rows: every
// colour type and depth turned into 8-bit RGBA words (palette through its
// colours, grey as R = G = B, transparency as unassociated alpha, 16 bits
// rounded to 8 as libtiff's RGBA reading rounds them), interlaced or not.
#include <png.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "imagefmt/imagefmt.h"

// libpng reports failures by a longjmp back to the setjmp of the call that
// met them. Every function below that calls setjmp holds no object with a
// destructor, and what it changes after setjmp is not read after the jump.
struct pngDecoder {
  FILE* f = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  uint32_t width = 0, height = 0;
  int passes = 1;
  // 16-bit images: each sample's 8-bit value (null: libtiff's rounding),
  // and the colour samples' range as the rows go by.
  bool deep = false;
  const uint8_t* map = nullptr;
  uint16_t lo = 0xffff, hi = 0;
  bool seen = false;
  char message[256] = "";
};

namespace {

// The words' bytes are red, green, blue, alpha from the low byte up.
constexpr bool kBigEndian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

// Deflate turns at most about 1032 bytes into one; a file whose declared
// rows need more than this many times its size cannot hold them.
constexpr uint64_t kMostInflation = 1100;

void on_error(png_structp png, png_const_charp message) {
  pngDecoder* d = static_cast<pngDecoder*>(png_get_error_ptr(png));
  snprintf(d->message, sizeof d->message, "%s", message);
  png_longjmp(png, 1);
}

// Warnings (an ancillary chunk's bad CRC, a profile libpng dislikes) leave
// the pixels as they are.
void on_warning(png_structp, png_const_charp) {}

const char* colour_words(int colour_type) {
  switch (colour_type) {
    case PNG_COLOR_TYPE_GRAY:
      return "grey";
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return "grey and alpha";
    case PNG_COLOR_TYPE_PALETTE:
      return "palette";
    case PNG_COLOR_TYPE_RGB:
      return "RGB";
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return "RGBA";
  }
  return "unknown colour type";
}

// A 16-bit row of four samples a pixel (big-endian, as libpng keeps them)
// made 8 bits in place, after libpng's own transformations; the colour
// samples' range is kept on the way.
void to_8_bits(png_structp png, png_row_infop row, png_bytep data) {
  pngDecoder* d = static_cast<pngDecoder*>(png_get_user_transform_ptr(png));
  if (row->bit_depth != 16 || row->channels != 4) return;
  const size_t n = size_t(row->width) * 4;
  const size_t alpha = kBigEndian ? 0 : 3;  // where the alpha sample sits in a pixel
  uint16_t lo = d->lo, hi = d->hi;
  for (size_t k = 0; k < n; k++) {
    const uint32_t v = uint32_t(data[2 * k]) << 8 | data[2 * k + 1];
    if (k % 4 != alpha) {
      lo = v < lo ? uint16_t(v) : lo;
      hi = v > hi ? uint16_t(v) : hi;
    }
    data[k] = d->map != nullptr ? d->map[v] : png_byte((v + 128) / 257);
  }
  d->lo = lo;
  d->hi = hi;
  d->seen = d->seen || n > 0;
  row->bit_depth = 8;
  row->pixel_depth = 32;
  row->rowbytes = row->width * 4;
}

// libpng's own stdio reading says only "Read Error" when the file ends.
void read_bytes(png_structp png, png_bytep data, size_t length) {
  pngDecoder* d = static_cast<pngDecoder*>(png_get_io_ptr(png));
  if (fread(data, 1, length, d->f) == length) return;
  png_error(png, ferror(d->f) ? "a read error" : "the file ends before the image does");
}

// The header and the transformations; 0 after a libpng error.
int read_header(pngDecoder* d, uint64_t file_bytes, imageHeader* header, char* why) {
  if (setjmp(png_jmpbuf(d->png))) {
    snprintf(why, kWhySize, "%s", d->message);
    return 0;
  }
  // The size the header declares, checked before libpng reads on through
  // the chunks before the image data.
  unsigned char ihdr[26];
  if (pread(fileno(d->f), ihdr, sizeof ihdr, 0) == ssize_t(sizeof ihdr) &&
      memcmp(ihdr + 12, "IHDR", 4) == 0) {
    const uint64_t dw = uint64_t(ihdr[16]) << 24 | ihdr[17] << 16 | ihdr[18] << 8 | ihdr[19];
    const uint64_t dh = uint64_t(ihdr[20]) << 24 | ihdr[21] << 16 | ihdr[22] << 8 | ihdr[23];
    const uint64_t channels = 1 + (ihdr[25] & 2) + (ihdr[25] == 4 || ihdr[25] == 6);
    const uint64_t bits = (ihdr[25] & 1) ? ihdr[24] : uint64_t(ihdr[24]) * channels;
    if (dh * ((dw * bits + 7) / 8 + 1) / kMostInflation > file_bytes) {
      snprintf(why, kWhySize, "it declares %u x %u pixels, more than its %llu bytes can hold",
               unsigned(dw), unsigned(dh), (unsigned long long)file_bytes);
      return 0;
    }
  }
  png_set_read_fn(d->png, d, read_bytes);
  png_read_info(d->png, d->info);
  png_uint_32 w = 0, h = 0;
  int depth = 0, colour = 0, interlace = 0;
  png_get_IHDR(d->png, d->info, &w, &h, &depth, &colour, &interlace, nullptr, nullptr);
  d->width = w;
  d->height = h;
  header->width = w;
  header->height = h;
  header->alpha =
      (colour & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(d->png, d->info, PNG_INFO_tRNS);
  snprintf(header->layout, sizeof header->layout, "%d-bit %s%s", depth, colour_words(colour),
           interlace != PNG_INTERLACE_NONE ? ", interlaced" : "");
#ifdef PNG_eXIf_SUPPORTED
  png_uint_32 exif_bytes = 0;
  png_bytep exif = nullptr;
  if (png_get_eXIf_1(d->png, d->info, &exif_bytes, &exif))
    header->orientation = exif_orientation(exif, exif_bytes);
#endif
  png_set_expand(d->png);
  if ((colour & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(d->png);
  // 16-bit samples stay 16 bits through libpng's transformations (the
  // filler too) and become 8 in the last one, ours.
  d->deep = header->deep = depth == 16;
  if (!header->alpha) png_set_filler(d->png, d->deep ? 0xffff : 0xff, PNG_FILLER_AFTER);
  if (d->deep) {
    png_set_read_user_transform_fn(d->png, to_8_bits);
    png_set_user_transform_info(d->png, d, 8, 4);
  }
  if (kBigEndian) {
    png_set_bgr(d->png);
    png_set_swap_alpha(d->png);
  }
  d->passes = png_set_interlace_handling(d->png);
  png_read_update_info(d->png, d->info);
  if (png_get_rowbytes(d->png, d->info) != size_t(w) * 4) {
    snprintf(why, kWhySize, "its %s rows do not become RGBA words", header->layout);
    return 0;
  }
  return 1;
}

// A decoder reading f, which it owns from here on (closed on failure too);
// null, the reason in why, when memory cannot be had.
pngDecoder* new_decoder(FILE* f, char* why) {
  pngDecoder* d = new (std::nothrow) pngDecoder;
  if (d == nullptr) {
    snprintf(why, kWhySize, "out of memory for the decoder");
    fclose(f);
    return nullptr;
  }
  d->f = f;
  d->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, d, on_error, on_warning);
  if (d->png != nullptr) d->info = png_create_info_struct(d->png);
  if (d->info == nullptr) {
    snprintf(why, kWhySize, "out of memory for the decoder");
    pngfile_close(d);
    return nullptr;
  }
  return d;
}

}  // namespace

pngDecoder* pngfile_open(FILE* f, uint64_t file_bytes, imageHeader* header, char* why) {
  pngDecoder* d = new_decoder(f, why);
  if (d == nullptr) return nullptr;
  if (!read_header(d, file_bytes, header, why)) {
    pngfile_close(d);
    return nullptr;
  }
  return d;
}

int pngfile_read(pngDecoder* d, uint32_t* first, ptrdiff_t step, char* why) {
  if (setjmp(png_jmpbuf(d->png))) {
    snprintf(why, kWhySize, "%s", d->message);
    return 0;
  }
  // An interlaced image's passes each fill some pixels of every row: the
  // rows keep what the earlier passes left.
  for (int pass = 0; pass < d->passes; pass++)
    for (uint32_t r = 0; r < d->height; r++)
      png_read_row(d->png, reinterpret_cast<png_bytep>(first + ptrdiff_t(r) * step), nullptr);
  // Through the end of the image data and the chunks after it, so that a
  // file cut or damaged after its last row is refused too.
  png_read_end(d->png, nullptr);
  return 1;
}

namespace {

// The marker image's header and rows; 0 after a reason. rows[r] points at
// a row of width samples of the file's depth, in the buffer the caller owns.
int read_markers(pngDecoder* d, int32_t* markers, uint32_t width, uint32_t height, char* why) {
  unsigned char** volatile rows = nullptr;
  unsigned char* volatile samples = nullptr;
  if (setjmp(png_jmpbuf(d->png))) {
    snprintf(why, kWhySize, "cannot read the PNG marker image: %s", d->message);
    free(rows);
    free(samples);
    return 0;
  }
  png_set_read_fn(d->png, d, read_bytes);
  png_read_info(d->png, d->info);
  png_uint_32 w = 0, h = 0;
  int depth = 0, colour = 0, interlace = 0;
  png_get_IHDR(d->png, d->info, &w, &h, &depth, &colour, &interlace, nullptr, nullptr);
  const bool transparency = png_get_valid(d->png, d->info, PNG_INFO_tRNS) != 0;
  if (colour != PNG_COLOR_TYPE_GRAY || (depth != 8 && depth != 16) || transparency) {
    snprintf(why, kWhySize, "a PNG marker image is 8- or 16-bit grey, not %d-bit %s%s", depth,
             colour_words(colour), transparency ? " with transparency" : "");
    return 0;
  }
  if (w != width || h != height) {
    snprintf(why, kWhySize, "the marker image is %u x %u pixels; the input is %u x %u", unsigned(w),
             unsigned(h), unsigned(width), unsigned(height));
    return 0;
  }
  const size_t row_bytes = size_t(w) * size_t(depth / 8);
  // The whole image at once: an interlaced one's passes fill every row.
  samples = static_cast<unsigned char*>(malloc(row_bytes * h));
  rows = static_cast<unsigned char**>(malloc(sizeof(unsigned char*) * h));
  if (samples == nullptr || rows == nullptr) {
    snprintf(why, kWhySize, "out of memory for the marker image");
    free(rows);
    free(samples);
    return 0;
  }
  for (uint32_t r = 0; r < h; r++) rows[r] = samples + r * row_bytes;
  png_read_image(d->png, rows);
  png_read_end(d->png, nullptr);
  const size_t n = size_t(w) * h;
  if (depth == 8) {
    for (size_t p = 0; p < n; p++) markers[p] = samples[p];
  } else {
    for (size_t p = 0; p < n; p++) markers[p] = samples[2 * p] << 8 | samples[2 * p + 1];
  }
  free(rows);
  free(samples);
  return 1;
}

}  // namespace

int pngfile_markers(FILE* f, int32_t* markers, uint32_t width, uint32_t height, char* why) {
  pngDecoder* d = new_decoder(f, why);
  if (d == nullptr) return 0;
  const int ok = read_markers(d, markers, width, height, why);
  pngfile_close(d);
  return ok;
}

void pngfile_depth(pngDecoder* d, const uint8_t* map) { d->map = map; }

int pngfile_range(const pngDecoder* d, uint16_t* lo, uint16_t* hi) {
  if (!d->deep || !d->seen) return 0;
  *lo = d->lo;
  *hi = d->hi;
  return 1;
}

void pngfile_close(pngDecoder* d) {
  if (d == nullptr) return;
  if (d->png != nullptr)
    png_destroy_read_struct(&d->png, d->info != nullptr ? &d->info : nullptr, nullptr);
  if (d->f != nullptr) fclose(d->f);
  delete d;
}
