// rgbtiff/rgbtiff.cc: TIFF reading (size, then RGBA raster) and writing
// through libtiff. Owns ori, which only the classic forms touch. Every file
// read is opened and closed within one call; written images go through a
// temporary file renamed over the target.
#include "rgbtiff/rgbtiff.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <stdarg.h>

int32_t ori = 0;

namespace {

char* copy_text(const char* s) { return s != nullptr ? strdup(s) : nullptr; }

// The reason of a failure: kept in the report, and printed when it has a
// stream for reasons.
void say_why(rgbtiffReport* report, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void say_why(rgbtiffReport* report, const char* format, ...) {
  if (report == nullptr) return;
  va_list ap;
  va_start(ap, format);
  vsnprintf(report->why, sizeof report->why, format, ap);
  va_end(ap);
  if (report->err != nullptr) fprintf(report->err, "velk: %s\n", report->why);
}

// libtiff's diagnostics go where the report sends reasons, worded as the
// library's own handlers word them; without a stream they are dropped, so a
// library caller that asked for silence gets it.
void print_diagnostic(rgbtiffReport* report, const char* kind, const char* module,
                      const char* format, va_list ap) {
  if (report == nullptr || report->err == nullptr) return;
  if (module != nullptr) fprintf(report->err, "%s: ", module);
  fputs(kind, report->err);
  vfprintf(report->err, format, ap);
  fputs(".\n", report->err);
}

int on_tiff_error(TIFF*, void* user, const char* module, const char* format, va_list ap) {
  print_diagnostic(static_cast<rgbtiffReport*>(user), "", module, format, ap);
  return 1;  // handled: the process-wide handlers stay quiet
}

int on_tiff_warning(TIFF*, void* user, const char* module, const char* format, va_list ap) {
  print_diagnostic(static_cast<rgbtiffReport*>(user), "Warning, ", module, format, ap);
  return 1;
}

// TIFFOpen / TIFFFdOpen with the diagnostics of this handle sent to report.
TIFF* open_tiff(const char* name, int fd, const char* mode, rgbtiffReport* report) {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (opts == nullptr) return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(opts, on_tiff_error, report);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, on_tiff_warning, report);
  TIFF* tif = fd >= 0 ? TIFFFdOpenExt(fd, name, mode, opts) : TIFFOpenExt(name, mode, opts);
  TIFFOpenOptionsFree(opts);
  return tif;
}

void say_out(rgbtiffReport* report, const char* format, const char* name) {
  if (report != nullptr && report->out != nullptr) fprintf(report->out, format, name);
}

// libtiff's RGBA reading refuses some RGB layouts outright (floating-point
// samples, odd bit depths); such files would read as an all-zero raster.
int rgba_convertible(TIFF* tif, const char* name, rgbtiffReport* report) {
  char emsg[1024] = "";
  if (TIFFRGBAImageOK(tif, emsg)) return 1;
  say_why(report, "%s: the image cannot be converted to RGBA: %s", name, emsg);
  return 0;
}

// Whether the current directory really holds an ExtraSamples entry: the
// library fills one in for an RGB image with more than three samples, so
// only the file itself tells. An unreadable directory counts as declared,
// leaving the library's reading as it is.
int declares_extrasamples(TIFF* tif) {
  const int fd = TIFFFileno(tif);
  const uint64_t dir = TIFFCurrentDirOffset(tif);
  const bool big = TIFFIsBigTIFF(tif) != 0;
  const bool swap = TIFFIsByteSwapped(tif) != 0;
  uint64_t count = 0;
  if (big) {
    if (pread(fd, &count, 8, off_t(dir)) != 8) return 1;
    if (swap) TIFFSwabLong8(&count);
  } else {
    uint16_t c16 = 0;
    if (pread(fd, &c16, 2, off_t(dir)) != 2) return 1;
    if (swap) TIFFSwabShort(&c16);
    count = c16;
  }
  const uint64_t entry = big ? 20 : 12;
  const uint64_t first = dir + (big ? 8 : 2);
  for (uint64_t k = 0; k < count && k < 65536; k++) {
    uint16_t tag = 0;
    if (pread(fd, &tag, 2, off_t(first + k * entry)) != 2) return 1;
    if (swap) TIFFSwabShort(&tag);
    if (tag == TIFFTAG_EXTRASAMPLES) return 1;
  }
  return 0;
}

// The library's RGBA reading takes a fourth sample as alpha even when the
// file declares none. Such samples are not alpha: these images, the
// program's own outputs among them, read as opaque. The reader is the
// library's own, with its strip and tile routine wrapped so that every word
// it produces comes out opaque; words it cannot produce keep the caller's.
struct OpaqueReader {
  TIFFRGBAImage img;  // first, so the library's pointer is also ours
  tileContigRoutine contig;
  tileSeparateRoutine separate;
};

void make_opaque(uint32_t* cp, uint32_t w, uint32_t h, int32_t toskew) {
  for (uint32_t y = 0; y < h; y++, cp += toskew)
    for (uint32_t x = 0; x < w; x++) *cp++ |= 0xff000000u;
}

void opaque_contig(TIFFRGBAImage* img, uint32_t* cp, uint32_t x, uint32_t y, uint32_t w,
                   uint32_t h, int32_t fromskew, int32_t toskew, unsigned char* pp) {
  reinterpret_cast<OpaqueReader*>(img)->contig(img, cp, x, y, w, h, fromskew, toskew, pp);
  make_opaque(cp, w, h, toskew);
}

void opaque_separate(TIFFRGBAImage* img, uint32_t* cp, uint32_t x, uint32_t y, uint32_t w,
                     uint32_t h, int32_t fromskew, int32_t toskew, unsigned char* r,
                     unsigned char* g, unsigned char* b, unsigned char* a) {
  reinterpret_cast<OpaqueReader*>(img)->separate(img, cp, x, y, w, h, fromskew, toskew, r, g, b,
                                                 a);
  make_opaque(cp, w, h, toskew);
}

// TIFFReadRGBAImage (bottom row first, stop-on-error off), with undeclared
// extra samples read as colour rather than alpha.
void read_rgba(TIFF* tif, uint32_t w, uint32_t h, uint32_t* raster) {
  uint16_t spp = 0;
  TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  if (spp <= 3 || declares_extrasamples(tif)) {
    TIFFReadRGBAImage(tif, w, h, raster, 0);
    return;
  }
  char emsg[1024] = "";
  OpaqueReader reader;
  if (!TIFFRGBAImageOK(tif, emsg) || !TIFFRGBAImageBegin(&reader.img, tif, 0, emsg)) {
    TIFFErrorExtR(tif, TIFFFileName(tif), "%s", emsg);
    return;
  }
  reader.img.req_orientation = ORIENTATION_BOTLEFT;
  if (reader.img.alpha != 0) {
    if (reader.img.isContig) {
      reader.contig = reader.img.put.contig;
      reader.img.put.contig = opaque_contig;
    } else {
      reader.separate = reader.img.put.separate;
      reader.img.put.separate = opaque_separate;
    }
  }
  TIFFRGBAImageGet(&reader.img, raster, w, h);
  TIFFRGBAImageEnd(&reader.img);
}

}  // namespace

namespace {

mode_t current_umask() {
  mode_t m = umask(0);
  umask(m);
  return m;
}

// The classic forms' report: the designed messages on stdout, reasons on
// stderr.
rgbtiffReport classic_report() {
  rgbtiffReport r;
  r.out = stdout;
  r.err = stderr;
  r.why[0] = '\0';
  return r;
}

void clear_why(rgbtiffReport* report) {
  if (report != nullptr) report->why[0] = '\0';
}

}  // namespace

extern "C" int readRGBtiffinfo(const char* name, char** software, char** description,
                               uint16_t* photometric, int* width, int* height,
                               int32_t* orientation, rgbtiffReport* report) {
  clear_why(report);
  if (software != nullptr) *software = nullptr;
  if (description != nullptr) *description = nullptr;
  if (name == nullptr || name[0] == '\0') return 0;
  TIFF* tif = open_tiff(name, -1, "r", report);
  if (tif == nullptr) {
    say_out(report, "Error opening tiff file : %s\n", name);
    return 0;
  }
  uint32_t w = 0, h = 0;
  uint16_t photo = 0, tag_orientation = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photo);
  if (TIFFGetField(tif, TIFFTAG_ORIENTATION, &tag_orientation) && orientation != nullptr)
    *orientation = tag_orientation;
  char* desc = nullptr;
  char* soft = nullptr;
  if (description != nullptr && TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &desc))
    *description = copy_text(desc);
  if (software != nullptr && TIFFGetField(tif, TIFFTAG_SOFTWARE, &soft))
    *software = copy_text(soft);
  // Dimensions beyond INT32_MAX cannot be addressed by the callers' ints;
  // report them as -1 so that the size check refuses them.
  *width = w > 0x7fffffffu ? -1 : static_cast<int>(w);
  *height = h > 0x7fffffffu ? -1 : static_cast<int>(h);
  if (photometric != nullptr) *photometric = photo;
  int ok = photo == PHOTOMETRIC_RGB;
  if (ok) ok = rgba_convertible(tif, name, report);
  TIFFClose(tif);
  return ok;
}

extern "C" int readRGBtiffallparam(const char* name, char** software, char** description,
                                   uint16_t* photometric, int* width, int* height) {
  rgbtiffReport report = classic_report();
  return readRGBtiffinfo(name, software, description, photometric, width, height, &ori, &report);
}

extern "C" int readRGBtiffparam(const char* name, int* width, int* height) {
  return readRGBtiffallparam(name, nullptr, nullptr, nullptr, width, height);
}

namespace {

int read_raster(const char* name, uint32_t* raster, int want_w, int want_h,
                rgbtiffReport* report) {
  clear_why(report);
  if (name == nullptr || name[0] == '\0') return 0;
  TIFF* tif = open_tiff(name, -1, "r", report);
  if (tif == nullptr) return 0;
  uint32_t w = 0, h = 0;
  uint16_t photo = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photo);
  if (photo != PHOTOMETRIC_RGB) {
    say_out(report, "Image in file %s not RGB\n", name);
    TIFFClose(tif);
    return 0;
  }
  if (want_w >= 0 && (w != static_cast<uint32_t>(want_w) || h != static_cast<uint32_t>(want_h))) {
    say_why(report, "%s: the image changed size while it was being read", name);
    TIFFClose(tif);
    return 0;
  }
  // Stop-on-error off: damaged parts keep the caller's words and the rest is
  // still read. The library's result is deliberately not looked at.
  read_rgba(tif, w, h, raster);
  TIFFClose(tif);
  return 1;
}

}  // namespace

extern "C" int readRGBtiffraster(const char* name, uint32_t* raster, int width, int height,
                                 rgbtiffReport* report) {
  if (width < 0 || height < 0) return 0;
  return read_raster(name, raster, width, height, report);
}

extern "C" int readRGBtiff(const char* name, uint32_t* raster) {
  rgbtiffReport report = classic_report();
  return read_raster(name, raster, -1, -1, &report);
}

extern "C" int readRGBtiffsized(const char* name, uint32_t* raster, int width, int height) {
  rgbtiffReport report = classic_report();
  return readRGBtiffraster(name, raster, width, height, &report);
}

struct rgbtiffWriter {
  TIFF* tif;
  char* target;  // the file the image ends up in (a link's target resolved)
  char* tmp;     // the temporary file beside it; null when written in place
  const char* name;
  int width, height, next_row;
  int bits;             // 0 for RGBA images; 16 or 32 for label images
  unsigned char* line;  // the scanline in the file's samples, where they differ from the words
  rgbtiffReport* report;
};

namespace {

void release_writer(rgbtiffWriter* w) {
  free(w->target);
  free(w->tmp);
  free(w->line);
  free(w);
}

// The temporary file's name: a short hidden name in the target's directory,
// so that the final rename is atomic and never crosses a file system, and
// leaves room when the target's name is near the length limit.
char* temporary_name(const char* target) {
  const char* slash = strrchr(target, '/');
  const size_t dir = slash == nullptr ? 0 : size_t(slash - target) + 1;
  static const char kPattern[] = ".velk-XXXXXX";
  char* tmp = static_cast<char*>(malloc(dir + sizeof kPattern));
  if (tmp == nullptr) return nullptr;
  memcpy(tmp, target, dir);
  memcpy(tmp + dir, kPattern, sizeof kPattern);
  return tmp;
}

}  // namespace

namespace {

// Opens the file that a writer fills: the temporary file beside the target,
// or the target itself when it is no regular file. Returns null with the
// reason in report.
rgbtiffWriter* begin_write(const char* name, int width, int height, rgbtiffReport* report) {
  clear_why(report);
  if (name == nullptr || name[0] == '\0') return nullptr;
  rgbtiffWriter* w = static_cast<rgbtiffWriter*>(calloc(1, sizeof(rgbtiffWriter)));
  if (w == nullptr) {
    say_why(report, "%s: out of memory for the image writer", name);
    return nullptr;
  }
  w->name = name;
  w->width = width;
  w->height = height;
  w->report = report;
  // A link is written through, as a plain create would: the file it names
  // is the one replaced.
  struct stat st;
  if (lstat(name, &st) == 0 && S_ISLNK(st.st_mode)) w->target = realpath(name, nullptr);
  if (w->target == nullptr) w->target = strdup(name);
  if (w->target == nullptr) {
    say_why(report, "%s: out of memory for the image writer", name);
    release_writer(w);
    return nullptr;
  }
  // Something other than a regular file (a device such as /dev/null, a
  // pipe) is written in place: renaming over it would replace the node
  // itself. A pipe without a reader fails at once instead of blocking.
  const bool in_place = stat(w->target, &st) == 0 && !S_ISREG(st.st_mode);
  int fd;
  if (in_place) {
    fd = open(w->target, O_WRONLY | O_NONBLOCK | O_NOCTTY);
  } else {
    w->tmp = temporary_name(w->target);
    fd = w->tmp != nullptr ? mkstemp(w->tmp) : -1;
    // mkstemp makes the file private; give it the mode a plain create would.
    if (fd >= 0) fchmod(fd, 0666 & ~current_umask());
  }
  if (fd < 0) {
    say_why(report, "%s: cannot create the image: %s", name, strerror(errno));
    release_writer(w);
    return nullptr;
  }
  w->tif = open_tiff(name, fd, "w", report);
  if (w->tif == nullptr) {
    close(fd);
    if (w->tmp != nullptr) unlink(w->tmp);
    release_writer(w);
    return nullptr;
  }
  // An uncompressed image is one strip, which the library would otherwise
  // gather whole in a buffer of its own (mapped fresh for every file) and
  // write in one piece; a buffer of 1 MiB flushed as it fills writes the
  // very same bytes. Without it the library keeps its own way.
  TIFFWriteBufferSetup(w->tif, nullptr, tmsize_t(1) << 20);
  return w;
}

}  // namespace

extern "C" rgbtiffWriter* rgbtiffOpen(const char* name, const char* software,
                                      const char* description, int16_t photometric, int width,
                                      int height, int32_t orientation, rgbtiffReport* report) {
  rgbtiffWriter* w = begin_write(name, width, height, report);
  if (w == nullptr) return nullptr;
  TIFF* tif = w->tif;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height));
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4);
  // 0 means the input had no Orientation: leave the tag out rather than
  // hand the library a value it rejects with a diagnostic.
  if (orientation != 0) TIFFSetField(tif, TIFFTAG_ORIENTATION, static_cast<uint16_t>(orientation));
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, static_cast<uint16_t>(photometric));
  TIFFSetField(tif, TIFFTAG_ARTIST, "Vandrel");
  if (description != nullptr) TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, description);
  TIFFSetField(tif, TIFFTAG_SOFTWARE, software != nullptr ? software : "");
#if !(defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
  w->line = static_cast<unsigned char*>(malloc(size_t(width) * 4 + 1));
  if (w->line == nullptr) {
    say_why(report, "%s: out of memory for a scanline", name);
    rgbtiffAbandon(w);
    return nullptr;
  }
#endif
  return w;
}

extern "C" rgbtiffWriter* rgbtiffOpenLabels(const char* name, int bits, int width, int height,
                                            int32_t orientation, rgbtiffReport* report) {
  if (bits != 16 && bits != 32) return nullptr;
  rgbtiffWriter* w = begin_write(name, width, height, report);
  if (w == nullptr) return nullptr;
  w->bits = bits;
  TIFF* tif = w->tif;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height));
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(bits));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  // Signed 32-bit samples: some readers refuse unsigned ones of that width.
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT,
               static_cast<uint16_t>(bits == 16 ? SAMPLEFORMAT_UINT : SAMPLEFORMAT_INT));
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  if (orientation != 0) TIFFSetField(tif, TIFFTAG_ORIENTATION, static_cast<uint16_t>(orientation));
  // Compressed scanlines need strips of a bounded size.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
  w->line = static_cast<unsigned char*>(malloc(size_t(width) * size_t(bits / 8) + 1));
  if (w->line == nullptr) {
    say_why(report, "%s: out of memory for a scanline", name);
    rgbtiffAbandon(w);
    return nullptr;
  }
  return w;
}

extern "C" int rgbtiffWriteLabelRow(rgbtiffWriter* w, const int32_t* labels) {
  if (w->bits == 0 || w->next_row >= w->height) return 0;
  if (w->bits == 16) {
    uint16_t* out = reinterpret_cast<uint16_t*>(w->line);
    for (int c = 0; c < w->width; c++) out[c] = static_cast<uint16_t>(labels[c]);
  } else {
    memcpy(w->line, labels, size_t(w->width) * 4);
  }
  // libtiff writes the samples in the file's byte order itself.
  return TIFFWriteScanline(w->tif, w->line, uint32_t(w->next_row++), 0) >= 0;
}

extern "C" int rgbtiffWriteRow(rgbtiffWriter* w, const uint32_t* words) {
  if (w->bits != 0 || w->next_row >= w->height) return 0;
  // Bytes R, G, B, A from the least significant, whatever the host order;
  // on a little-endian host that is the words' own memory.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  void* bytes = const_cast<uint32_t*>(words);  // libtiff does not write through it
#else
  unsigned char* bytes = w->line;
  for (int c = 0; c < w->width; c++) {
    uint32_t v = words[c];
    bytes[4 * c] = v & 0xff;
    bytes[4 * c + 1] = (v >> 8) & 0xff;
    bytes[4 * c + 2] = (v >> 16) & 0xff;
    bytes[4 * c + 3] = v >> 24;
  }
#endif
  return TIFFWriteScanline(w->tif, bytes, uint32_t(w->next_row++), 0) >= 0;
}

extern "C" int rgbtiffCommit(rgbtiffWriter* w) {
  // TIFFClose returns nothing: flush first so a full disk is seen.
  int ok = w->next_row == w->height && TIFFFlush(w->tif);
  TIFFClose(w->tif);  // closes the file descriptor too
  if (ok && w->tmp != nullptr && rename(w->tmp, w->target) != 0) {
    say_why(w->report, "%s: cannot replace the image: %s", w->name, strerror(errno));
    ok = 0;
  }
  if (!ok && w->tmp != nullptr) unlink(w->tmp);
  release_writer(w);
  return ok;
}

extern "C" void rgbtiffAbandon(rgbtiffWriter* w) {
  TIFFClose(w->tif);
  if (w->tmp != nullptr) unlink(w->tmp);
  release_writer(w);
}

extern "C" int saveRGBtiff(const char* name, const char* software, const char* description,
                           const uint32_t* raster, int16_t photometric, int width, int height) {
  if (name == nullptr || name[0] == '\0') return 0;
  if (raster == nullptr) {
    fprintf(stderr, "sauvegarde::savetiff no output image given!\n");
    return 0;
  }
  rgbtiffReport report = classic_report();
  rgbtiffWriter* w =
      rgbtiffOpen(name, software, description, photometric, width, height, ori, &report);
  if (w == nullptr) return 0;
  for (int r = 0; r < height; r++) {
    if (!rgbtiffWriteRow(w, raster + size_t(r) * size_t(width))) {
      rgbtiffAbandon(w);
      return 0;
    }
  }
  return rgbtiffCommit(w);
}

extern "C" int readMarkertiff(const char* name, int32_t* markers, int width, int height,
                              rgbtiffReport* report) {
  clear_why(report);
  if (name == nullptr || name[0] == '\0') {
    say_why(report, "the marker image has no name");
    return 0;
  }
  TIFF* tif = open_tiff(name, -1, "r", report);
  if (tif == nullptr) {
    say_why(report, "%s: cannot open the marker image", name);
    return 0;
  }
  uint32_t w = 0, h = 0;
  uint16_t spp = 1, bits = 1, format = SAMPLEFORMAT_UINT, orientation = ORIENTATION_TOPLEFT;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  const bool has_orientation = TIFFGetField(tif, TIFFTAG_ORIENTATION, &orientation) != 0;
  int ok = 0;
  if (spp != 1 || (bits != 8 && bits != 16) || format != SAMPLEFORMAT_UINT)
    say_why(report,
            "%s: a marker image has one unsigned sample of 8 or 16 bits per pixel, not %u of "
            "%u bits",
            name, unsigned(spp), unsigned(bits));
  else if (has_orientation && orientation != ORIENTATION_TOPLEFT)
    say_why(report,
            "%s: the marker image has Orientation %u; only 1 (rows from the top, as stored) "
            "is read",
            name, unsigned(orientation));
  else if (w != uint32_t(width) || h != uint32_t(height))
    say_why(report, "%s: the marker image is %u x %u pixels; the input is %d x %d", name,
            unsigned(w), unsigned(h), width, height);
  else
    ok = 1;
  if (ok) {
    const bool tiled = TIFFIsTiled(tif) != 0;
    const tmsize_t size = tiled ? TIFFTileSize(tif) : TIFFScanlineSize(tif);
    uint32_t tw = 0, th = 0;
    if (tiled) {
      TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
      TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
    }
    unsigned char* buf = size > 0 ? static_cast<unsigned char*>(malloc(size_t(size))) : nullptr;
    if (buf == nullptr || (tiled && (tw == 0 || th == 0))) {
      say_why(report, "%s: cannot read the marker image", name);
      ok = 0;
    }
    auto sample = [bits, buf](size_t k) -> int32_t {
      return bits == 8 ? buf[k] : reinterpret_cast<const uint16_t*>(buf)[k];
    };
    if (ok && !tiled) {
      for (uint32_t r = 0; ok && r < h; r++) {
        if (TIFFReadScanline(tif, buf, r, 0) < 0) {
          say_why(report, "%s: cannot read row %u of the marker image", name, unsigned(r));
          ok = 0;
          break;
        }
        int32_t* row = markers + size_t(r) * size_t(w);
        for (uint32_t c = 0; c < w; c++) row[c] = sample(c);
      }
    } else if (ok) {
      for (uint32_t y = 0; ok && y < h; y += th) {
        for (uint32_t x = 0; ok && x < w; x += tw) {
          if (TIFFReadTile(tif, buf, x, y, 0, 0) < 0) {
            say_why(report, "%s: cannot read a tile of the marker image", name);
            ok = 0;
            break;
          }
          for (uint32_t r = y; r < h && r < y + th; r++)
            for (uint32_t c = x; c < w && c < x + tw; c++)
              markers[size_t(r) * w + c] = sample(size_t(r - y) * tw + (c - x));
        }
      }
    }
    free(buf);
  }
  TIFFClose(tif);
  return ok;
}
