// imagefmt/jpeg.cc: JPEG decoding through libjpeg-turbo's libjpeg API into
// the caller's rows: YCbCr, RGB and grey (R = G = B) images, baseline or
// progressive, as RGBA words, with the EXIF Orientation of the APP1 block.
#include <setjmp.h>
#include <string.h>

// jpeglib.h needs FILE and size_t declared before it.
#include "imagefmt/imagefmt.h"

// jerror.h's codes depend on what jpeglib.h's configuration defines.
#include <jpeglib.h>

#include <jerror.h>

#include <new>

// libjpeg reports failures through error_exit, here a longjmp back to the
// setjmp of the call that met them. Every function below that calls setjmp
// holds no object with a destructor.
struct jpegDecoder {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  jmp_buf jump;
  FILE* f = nullptr;
  bool created = false;
  // The first warning that says the data is damaged or cut; libjpeg goes on
  // past those with made-up pixels.
  char damage[JMSG_LENGTH_MAX] = "";
  char message[JMSG_LENGTH_MAX] = "";
};

namespace {

constexpr bool kBigEndian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

// Rows asked of the library at once: its upsampling makes several.
constexpr int kRowsAtOnce = 16;

jpegDecoder* owner(j_common_ptr cinfo) {
  return reinterpret_cast<jpegDecoder*>(reinterpret_cast<char*>(cinfo) -
                                        offsetof(jpegDecoder, cinfo));
}

void on_error(j_common_ptr cinfo) {
  jpegDecoder* d = owner(cinfo);
  cinfo->err->format_message(cinfo, d->message);
  longjmp(d->jump, 1);
}

// Level -1 is a warning; the rest are traces. Of the warnings, those that
// mean lost or invented pixels make the decoding fail at its end.
void on_message(j_common_ptr cinfo, int level) {
  if (level != -1) return;
  jpegDecoder* d = owner(cinfo);
  switch (cinfo->err->msg_code) {
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_JPEG_EOF:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
    case JWRN_BOGUS_PROGRESSION:
    case JWRN_ARITH_BAD_CODE:
      if (d->damage[0] == '\0') cinfo->err->format_message(cinfo, d->damage);
      break;
    default:
      break;
  }
}

const char* colour_words(J_COLOR_SPACE space) {
  switch (space) {
    case JCS_GRAYSCALE:
      return "grey";
    case JCS_YCbCr:
      return "YCbCr";
    case JCS_RGB:
      return "RGB";
    case JCS_CMYK:
      return "CMYK";
    case JCS_YCCK:
      return "YCCK (CMYK)";
    default:
      return "unknown colour space";
  }
}

// The bytes of the coefficient arrays that a progressive or multi-scan
// image is decoded through: two per coefficient, 64 per block of each
// component, the whole image.
uint64_t coefficient_bytes(const jpeg_decompress_struct& c) {
  int hmax = 1, vmax = 1;
  for (int k = 0; k < c.num_components; k++) {
    hmax = c.comp_info[k].h_samp_factor > hmax ? c.comp_info[k].h_samp_factor : hmax;
    vmax = c.comp_info[k].v_samp_factor > vmax ? c.comp_info[k].v_samp_factor : vmax;
  }
  uint64_t bytes = 0;
  for (int k = 0; k < c.num_components; k++) {
    const uint64_t across =
        (uint64_t(c.image_width) * c.comp_info[k].h_samp_factor + 8 * hmax - 1) /
        (8 * uint64_t(hmax));
    const uint64_t down = (uint64_t(c.image_height) * c.comp_info[k].v_samp_factor + 8 * vmax - 1) /
                          (8 * uint64_t(vmax));
    bytes += (across + vmax) * (down + vmax) * 64 * 2;
  }
  return bytes;
}

int read_header(jpegDecoder* d, uint64_t file_bytes, imageHeader* header, char* why) {
  if (setjmp(d->jump)) {
    snprintf(why, kWhySize, "%s", d->message);
    return 0;
  }
  jpeg_stdio_src(&d->cinfo, d->f);
  jpeg_save_markers(&d->cinfo, JPEG_APP0 + 1, 0xffff);
  jpeg_read_header(&d->cinfo, TRUE);
  jpeg_decompress_struct& c = d->cinfo;
  const bool progressive = jpeg_has_multiple_scans(&c) != 0;
  snprintf(header->layout, sizeof header->layout, "%s%s%s", colour_words(c.jpeg_color_space),
           progressive ? ", progressive" : "", c.arith_code ? ", arithmetic-coded" : "");
  header->width = c.image_width;
  header->height = c.image_height;
  if (c.jpeg_color_space != JCS_GRAYSCALE && c.jpeg_color_space != JCS_YCbCr &&
      c.jpeg_color_space != JCS_RGB) {
    snprintf(why, kWhySize, "it is %s; only YCbCr, RGB and grey JPEG images are read",
             colour_words(c.jpeg_color_space));
    return 0;
  }
  // In a sequential Huffman-coded image every 8 x 8 block of the first
  // component takes at least two bits, so a file holds at most 256 pixels
  // per byte; more declared is data that is not there.
  const uint64_t pixels = uint64_t(c.image_width) * c.image_height;
  if (!progressive && !c.arith_code && pixels / 256 > file_bytes) {
    snprintf(why, kWhySize, "it declares %u x %u pixels, more than its %llu bytes can hold",
             unsigned(c.image_width), unsigned(c.image_height), (unsigned long long)file_bytes);
    return 0;
  }
  if (progressive) header->decoder_bytes = coefficient_bytes(c);
  for (jpeg_saved_marker_ptr m = c.marker_list; m != nullptr; m = m->next) {
    if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 && memcmp(m->data, "Exif\0\0", 6) == 0) {
      header->orientation = exif_orientation(m->data, m->data_length);
      break;
    }
  }
  c.out_color_space = kBigEndian ? JCS_EXT_ABGR : JCS_EXT_RGBA;
  return 1;
}

}  // namespace

jpegDecoder* jpegfile_open(FILE* f, uint64_t file_bytes, imageHeader* header, char* why) {
  jpegDecoder* d = new (std::nothrow) jpegDecoder;
  if (d == nullptr) {
    snprintf(why, kWhySize, "out of memory for the decoder");
    fclose(f);
    return nullptr;
  }
  d->f = f;
  d->cinfo.err = jpeg_std_error(&d->err);
  d->err.error_exit = on_error;
  d->err.emit_message = on_message;
  if (setjmp(d->jump)) {
    snprintf(why, kWhySize, "%s", d->message);
    jpegfile_close(d);
    return nullptr;
  }
  jpeg_create_decompress(&d->cinfo);
  d->created = true;
  if (!read_header(d, file_bytes, header, why)) {
    jpegfile_close(d);
    return nullptr;
  }
  return d;
}

int jpegfile_read(jpegDecoder* d, uint32_t* first, ptrdiff_t step, char* why) {
  if (setjmp(d->jump)) {
    snprintf(why, kWhySize, "%s", d->message);
    return 0;
  }
  jpeg_decompress_struct& c = d->cinfo;
  jpeg_start_decompress(&c);
  JSAMPROW rows[kRowsAtOnce];
  while (c.output_scanline < c.output_height) {
    const JDIMENSION at = c.output_scanline;
    JDIMENSION want = c.output_height - at;
    if (want > JDIMENSION(kRowsAtOnce)) want = kRowsAtOnce;
    for (JDIMENSION k = 0; k < want; k++)
      rows[k] = reinterpret_cast<JSAMPROW>(first + ptrdiff_t(at + k) * step);
    if (jpeg_read_scanlines(&c, rows, want) == 0) break;
  }
  jpeg_finish_decompress(&c);
  if (d->damage[0] != '\0') {
    snprintf(why, kWhySize, "damaged or cut short: %s", d->damage);
    return 0;
  }
  return 1;
}

void jpegfile_close(jpegDecoder* d) {
  if (d == nullptr) return;
  if (d->created) jpeg_destroy_decompress(&d->cinfo);
  if (d->f != nullptr) fclose(d->f);
  delete d;
}
