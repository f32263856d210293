// rgbtiff/rgbtiff.cc: TIFF reading (size, then RGBA raster) and writing
// through libtiff, re-entrant: nothing here is process-wide. Every file
// read is opened and closed within one call; written images go through a
// temporary file renamed over the target (rgbtiff/staged_file.h).
#include "rgbtiff/rgbtiff.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define VELK_LEAK_CHECKED 1
#else
#define VELK_LEAK_CHECKED 0
#endif

#include "rgbtiff/internal.h"
#include "rgbtiff/staged_file.h"

void say_why(rgbtiffReport* report, const char* format, ...) {
  if (report == nullptr) return;
  va_list ap;
  va_start(ap, format);
  vsnprintf(report->why, sizeof report->why, format, ap);
  va_end(ap);
  if (report->err != nullptr) fprintf(report->err, "velk: %s\n", report->why);
}

void clear_why(rgbtiffReport* report) {
  if (report != nullptr) report->why[0] = '\0';
}

namespace {

char* copy_text(const char* s) { return s != nullptr ? strdup(s) : nullptr; }

// What one libtiff handle reports to: the caller's report, and the errors
// the library has reported on the handle, counted so that a reading can
// tell the strips that decoded from those that did not, the last one kept
// to say why.
struct TiffContext {
  rgbtiffReport* report = nullptr;
  unsigned errors = 0;
  unsigned warnings = 0;
  char last[256] = "";
  // The library drops an Orientation tag of no known value (0, above 8)
  // with an error, and reads the file as if it had none.
  bool bad_orientation = false;
  // errno as the last error was reported: the system's reason when a read
  // or write of the library's failed (a full disk, a file-size limit).
  int last_errno = 0;
  // A writer's handle: the reason goes into velk's own line, which says
  // it once, and the library's words on the same failure stay unprinted.
  bool quiet = false;
};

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
  TiffContext* ctx = static_cast<TiffContext*>(user);
  ctx->last_errno = errno;
  ctx->errors++;
  va_list copy;
  va_copy(copy, ap);
  vsnprintf(ctx->last, sizeof ctx->last, format, copy);
  va_end(copy);
  if (strstr(ctx->last, "\"Orientation\"") != nullptr) ctx->bad_orientation = true;
  if (!ctx->quiet) print_diagnostic(ctx->report, "", module, format, ap);
  return 1;  // handled: the process-wide handlers stay quiet
}

int on_tiff_warning(TIFF*, void* user, const char* module, const char* format, va_list ap) {
  TiffContext* ctx = static_cast<TiffContext*>(user);
  ctx->warnings++;
  if (!ctx->quiet) print_diagnostic(ctx->report, "Warning, ", module, format, ap);
  return 1;
}

// Options that send a handle's diagnostics to ctx; null without memory.
TIFFOpenOptions* diagnostic_options(TiffContext* ctx) {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (opts == nullptr) return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(opts, on_tiff_error, ctx);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, on_tiff_warning, ctx);
  return opts;
}

// TIFFFdOpen with the diagnostics of this handle sent to ctx. On failure the
// descriptor is still the caller's.
TIFF* open_tiff(const char* name, int fd, const char* mode, TiffContext* ctx) {
  TIFFOpenOptions* opts = diagnostic_options(ctx);
  if (opts == nullptr) {
    snprintf(ctx->last, sizeof ctx->last, "out of memory for the TIFF library's options");
    return nullptr;
  }
  TIFF* tif = TIFFFdOpenExt(fd, name, mode, opts);
  TIFFOpenOptionsFree(opts);
  return tif;
}

const char* file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

}  // namespace

// Only a regular file (or a link to one) is opened: a named pipe would block
// the open until a writer came, a device could be read forever, and the
// decoders cannot read a stream anyway. Looked at by name before any open,
// then again on the open descriptor, so that a file swapped in between is
// refused too.
extern "C" int rgbtiffOpenInput(const char* name, const char* cannot_read, const char* cannot_open,
                                rgbtiffReport* report) {
  struct stat st;
  if (stat(name, &st) == 0 && !S_ISREG(st.st_mode)) {
    say_why(report, "%s: %s: it is %s, not a regular file", name, cannot_read,
            file_kind(st.st_mode));
    return -1;
  }
  const int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    say_why(report, "%s: %s: %s", name, cannot_open, strerror(errno));
    return -1;
  }
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    say_why(report, "%s: %s: it is %s, not a regular file", name, cannot_read,
            file_kind(st.st_mode));
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

namespace {

// Opens an image for reading, through rgbtiffOpenInput. Null after a
// reason. The reasons go to why (ctx's report when null), opening with the
// words given, so that a caller reading something else than the input
// names it.
TIFF* open_for_reading(const char* name, TiffContext* ctx, rgbtiffReport* why = nullptr,
                       const char* cannot_read = "cannot read the image",
                       const char* cannot_open = "cannot open the image") {
  if (why == nullptr) why = ctx->report;
  const int fd = rgbtiffOpenInput(name, cannot_read, cannot_open, why);
  if (fd < 0) return nullptr;
  TIFF* tif = open_tiff(name, fd, "r", ctx);
  if (tif == nullptr) {
    close(fd);
    say_why(why, "%s: %s: %s", name, cannot_open,
            ctx->last[0] != '\0' ? ctx->last : "not a TIFF file");
    return nullptr;
  }
  // When its memory runs out while it reads the directory, the library
  // keeps the count of extra samples without their kinds, and its RGBA
  // reading would then read through a null pointer.
  uint16_t extra = 0;
  const uint16_t* kinds = nullptr;
  if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extra, &kinds) && extra > 0 && kinds == nullptr) {
    say_why(why, "%s: %s: out of memory for its directory", name, cannot_read);
    TIFFClose(tif);
    return nullptr;
  }
  return tif;
}

void say_out(rgbtiffReport* report, const char* format, const char* name) {
  if (report != nullptr && report->out != nullptr) fprintf(report->out, format, name);
}

// libtiff's RGBA reading refuses some RGB layouts outright: floating-point
// samples at its first look, 1, 2 and 4 bits per sample only when it sets
// up. Both are asked here, before anything is allocated for the image, so
// that such a file is refused instead of read as an all-zero raster. A
// compression scheme the library does not decode would fail every strip
// in the same way.
int rgba_convertible(TIFF* tif, const char* name, rgbtiffReport* report) {
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
  if (!TIFFIsCODECConfigured(compression)) {
    say_why(report,
            "%s: the image cannot be decoded: the TIFF library has no decoder for its "
            "compression scheme %u",
            name, unsigned(compression));
    return 0;
  }
  char emsg[1024] = "";
  TIFFRGBAImage img;
  if (TIFFRGBAImageOK(tif, emsg) && TIFFRGBAImageBegin(&img, tif, 0, emsg)) {
    TIFFRGBAImageEnd(&img);
    return 1;
  }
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

// The library's RGBA reading, with its strip and tile routine wrapped. The
// wrapper counts the pieces that decoded: the library calls the routine for
// every strip or tile, whether it decoded or not (stop-on-error off), and a
// piece decoded when the library reported no error since the previous call.
// It also makes the words opaque where the library takes a fourth sample as
// alpha although the file declares none: such samples are not alpha, and
// these images, the program's own outputs among them, read as opaque.
struct CountingReader {
  TIFFRGBAImage img;  // first, so the library's pointer is also ours
  tileContigRoutine contig;
  tileSeparateRoutine separate;
  const TiffContext* ctx;
  unsigned errors_seen;
  uint64_t decoded;
  uint64_t pieces;  // calls of the routine: the strips or tiles
  bool opaque;
};

void make_opaque(uint32_t* cp, uint32_t w, uint32_t h, int32_t toskew) {
  for (uint32_t y = 0; y < h; y++, cp += toskew)
    for (uint32_t x = 0; x < w; x++) *cp++ |= 0xff000000u;
}

void count_piece(CountingReader* r) {
  r->pieces++;
  if (r->ctx->errors == r->errors_seen) r->decoded++;
  r->errors_seen = r->ctx->errors;
}

void counted_contig(TIFFRGBAImage* img, uint32_t* cp, uint32_t x, uint32_t y, uint32_t w,
                    uint32_t h, int32_t fromskew, int32_t toskew, unsigned char* pp) {
  CountingReader* r = reinterpret_cast<CountingReader*>(img);
  r->contig(img, cp, x, y, w, h, fromskew, toskew, pp);
  if (r->opaque) make_opaque(cp, w, h, toskew);
  count_piece(r);
}

void counted_separate(TIFFRGBAImage* img, uint32_t* cp, uint32_t x, uint32_t y, uint32_t w,
                      uint32_t h, int32_t fromskew, int32_t toskew, unsigned char* red,
                      unsigned char* green, unsigned char* blue, unsigned char* alpha) {
  CountingReader* r = reinterpret_cast<CountingReader*>(img);
  r->separate(img, cp, x, y, w, h, fromskew, toskew, red, green, blue, alpha);
  if (r->opaque) make_opaque(cp, w, h, toskew);
  count_piece(r);
}

// Begins the library's RGBA reading of tif into the reader, bottom row
// first, stop-on-error off, at the depth how asks for, with the strip and
// tile routine wrapped. Returns 0 with the library's reason in emsg.
int begin_reading(CountingReader& reader, TIFF* tif, const rgbtiffReading* how,
                  const TiffContext* ctx, char emsg[1024]) {
  memset(&reader, 0, sizeof reader);
  if (!TIFFRGBAImageOK(tif, emsg) || !TIFFRGBAImageBegin(&reader.img, tif, 0, emsg)) return 0;
  reader.img.req_orientation = ORIENTATION_BOTLEFT;
  // The library turns every 16-bit sample into 8 bits through this table,
  // made when the reading begins: another depth is another table.
  if (how != nullptr && how->depth_map != nullptr && reader.img.bitspersample == 16 &&
      reader.img.Bitdepth16To8 != nullptr)
    memcpy(reader.img.Bitdepth16To8, how->depth_map, 65536);
  reader.ctx = ctx;
  reader.errors_seen = ctx->errors;
  if (reader.img.isContig && reader.img.put.contig != nullptr) {
    reader.contig = reader.img.put.contig;
    reader.img.put.contig = counted_contig;
  } else if (!reader.img.isContig && reader.img.put.separate != nullptr) {
    reader.separate = reader.img.put.separate;
    reader.img.put.separate = counted_separate;
  }
  return 1;
}

// Moves to the page how asks for; 0 after a reason when the file has none.
int choose_page(TIFF* tif, const rgbtiffReading* how, const char* name, rgbtiffReport* report) {
  if (how == nullptr || how->page <= 0) return 1;
  if (how->page <= 0xffff && TIFFSetDirectory(tif, tdir_t(how->page))) return 1;
  say_why(report, "%s: the file has %u pages; page %d was asked for", name,
          unsigned(TIFFNumberOfDirectories(tif)), how->page + 1);
  return 0;
}

// The reading in bands of whole rows of strips or tiles, each band through
// a handle of its own on the same open file, all of them silent. A band
// decodes as the one-thread reading decodes its rows only when every piece
// of it decodes: a piece that fails shows the previous piece's samples,
// which in a band's first piece are another band's. So a band that says
// anything, or fails anywhere, fails the whole banded reading, and the
// image is read again on one thread, which says it all as it always has.
struct BandedReading {
  const char* name;
  int fd;  // the first handle's
  const rgbtiffReading* how;
  uint32_t w, h, piece_rows;
  uint32_t* raster;
  bool opaque, bottom_up;
  int64_t bands, piece_bands;
  std::atomic<bool> failed{false};
  std::atomic<uint64_t> pieces{0};
};

// A second handle on the file open on fd: the same file even when its name
// now points elsewhere. -1 when there is none.
int reopen(int fd) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  const int again = open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
  struct stat a, b;
  if (again >= 0 && fstat(fd, &a) == 0 && fstat(again, &b) == 0 && a.st_dev == b.st_dev &&
      a.st_ino == b.st_ino)
    return again;
  if (again >= 0) close(again);
  return -1;
}

// A band's own silent handle on the file open on fd, at the page asked
// for; null when it cannot be had.
TIFF* open_band(const char* name, int fd, const rgbtiffReading* how, TiffContext& ctx) {
  const int again = reopen(fd);
  if (again < 0) return nullptr;
  ctx.quiet = true;
  TIFF* tif = open_tiff(name, again, "r", &ctx);
  if (tif == nullptr) {
    close(again);
    return nullptr;
  }
  if (choose_page(tif, how, name, nullptr)) return tif;
  TIFFClose(tif);
  return nullptr;
}

// Where band k of `bands` begins, in whole pieces of `pieces`.
int64_t band_begin(int64_t pieces, int64_t bands, int64_t k) { return pieces * k / bands; }

bool read_band(BandedReading& job, int64_t k) {
  const uint32_t r0 = uint32_t(band_begin(job.piece_bands, job.bands, k)) * job.piece_rows;
  const uint32_t r1 = std::min<uint64_t>(
      job.h, uint64_t(band_begin(job.piece_bands, job.bands, k + 1)) * job.piece_rows);
  if (r1 <= r0) return true;
  TiffContext ctx;
  TIFF* tif = open_band(job.name, job.fd, job.how, ctx);
  if (tif == nullptr) return false;
  CountingReader reader;
  char emsg[1024] = "";
  bool ok = begin_reading(reader, tif, job.how, &ctx, emsg);
  if (ok) {
    reader.opaque = job.opaque;
    reader.img.row_offset = int(r0);
    // Band rows as the whole reading places them: file row r at raster
    // row r, or at h - 1 - r when the rows are turned over.
    uint32_t* at = job.raster + size_t(job.bottom_up ? r0 : job.h - r1) * job.w;
    const unsigned errors = ctx.errors, warnings = ctx.warnings;
    ok = TIFFRGBAImageGet(&reader.img, at, job.w, r1 - r0) && ctx.errors == errors &&
         ctx.warnings == warnings && reader.decoded == reader.pieces;
    TIFFRGBAImageEnd(&reader.img);
    job.pieces.fetch_add(reader.pieces, std::memory_order_relaxed);
  }
  TIFFClose(tif);
  return ok;
}

// Bands of at least this many pixels: each opens the file and reads its
// directory again.
constexpr uint64_t kBandPixels = uint64_t(1) << 16;

// How many bands a reading on threads splits `pieces` rows of pieces (or
// pieces) of a w x h image into: a few a thread, none below kBandPixels;
// below 2 it is not split.
int64_t band_count(int threads, int64_t pieces, uint32_t w, uint32_t h) {
  const int64_t bands = std::min<int64_t>(pieces, 4 * int64_t(threads));
  return std::min<int64_t>(bands, int64_t(uint64_t(w) * h / kBandPixels));
}

// 1 when the image was read in bands (every piece decoded, *pieces set),
// 0 when it was not tried (the raster untouched), -1 when it failed.
int read_in_bands(TIFF* tif, const rgbtiffReading* how, const CountingReader& first, uint32_t w,
                  uint32_t h, uint32_t* raster, const char* name, uint64_t* pieces) {
  if (how == nullptr || how->parts == nullptr || how->threads <= 1) return 0;
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
  const uint16_t orientation = first.img.orientation;
  // Old-style JPEG keeps state across strips; orientations past 8 the
  // library places its own way.
  if (compression == COMPRESSION_OJPEG || orientation < 1 || orientation > 8) return 0;
  uint32_t piece_rows = 0;
  if (TIFFIsTiled(tif)) {
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &piece_rows);
  } else {
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &piece_rows);
    if (piece_rows == 0 || piece_rows > h) piece_rows = h;
  }
  if (piece_rows == 0) return 0;
  const int64_t piece_bands = (int64_t(h) + piece_rows - 1) / piece_rows;
  const int64_t bands = band_count(how->threads, piece_bands, w, h);
  if (bands < 2) return 0;
  BandedReading job;
  job.name = name;
  job.fd = TIFFFileno(tif);
  job.how = how;
  job.w = w;
  job.h = h;
  job.piece_rows = piece_rows;
  job.raster = raster;
  job.opaque = first.opaque;
  // The library turns the rows over for every orientation whose first row
  // is the top one.
  job.bottom_up = orientation == ORIENTATION_BOTRIGHT || orientation == ORIENTATION_BOTLEFT ||
                  orientation == ORIENTATION_RIGHTBOT || orientation == ORIENTATION_LEFTBOT;
  job.bands = bands;
  job.piece_bands = piece_bands;
  how->parts(
      how->runner, bands,
      [](void* self, int64_t k) {
        BandedReading& job = *static_cast<BandedReading*>(self);
        if (!job.failed.load(std::memory_order_relaxed) && !read_band(job, k))
          job.failed.store(true, std::memory_order_relaxed);
      },
      &job);
  if (job.failed.load()) return -1;
  *pieces = job.pieces.load();
  return 1;
}

// TIFFReadRGBAImage (bottom row first, stop-on-error off), with undeclared
// extra samples read as colour rather than alpha. Returns 0 after a reason
// when the reading cannot start, or when not one strip or tile decoded (an
// allocation inside the library that failed, a file replaced since its
// size was read, a file whose every strip is damaged): the raster would
// hold nothing of the image.
int read_rgba(TIFF* tif, const rgbtiffReading* how, uint32_t w, uint32_t h, uint32_t* raster,
              const TiffContext* ctx, const char* name, rgbtiffReport* report) {
  char emsg[1024] = "";
  CountingReader reader;
  if (!begin_reading(reader, tif, how, ctx, emsg)) {
    say_why(report, "%s: the image cannot be converted to RGBA: %s", name, emsg);
    return 0;
  }
  uint16_t spp = 0;
  TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  reader.opaque = reader.img.alpha != 0 && spp > 3 && !declares_extrasamples(tif);
  uint64_t pieces = 0;
  const int banded = read_in_bands(tif, how, reader, w, h, raster, name, &pieces);
  if (banded == 1) {
    reader.pieces = reader.decoded = pieces;
  } else {
    if (banded < 0) memset(raster, 0, size_t(w) * h * sizeof(uint32_t));
    TIFFRGBAImageGet(&reader.img, raster, w, h);
  }
  TIFFRGBAImageEnd(&reader.img);
  if (how != nullptr && how->strict && reader.decoded < reader.pieces) {
    say_why(report,
            "%s: cannot read the image: %llu of its %llu strips or tiles could not be decoded%s%s",
            name, (unsigned long long)(reader.pieces - reader.decoded),
            (unsigned long long)reader.pieces, ctx->last[0] != '\0' ? ": " : "", ctx->last);
    return 0;
  }
  if (reader.decoded > 0) return 1;
  say_why(report, "%s: cannot read the image: no strip or tile of it could be decoded%s%s", name,
          ctx->last[0] != '\0' ? ": " : "", ctx->last);
  return 0;
}

}  // namespace

namespace {

bool colour_spaces(const rgbtiffReading* how) { return how != nullptr && how->colour_spaces; }

int read_info(const char* name, const rgbtiffReading* how, char** software, char** description,
              uint16_t* photometric, int* width, int* height, int32_t* orientation, int* pages,
              rgbtiffReport* report) {
  clear_why(report);
  if (software != nullptr) *software = nullptr;
  if (description != nullptr) *description = nullptr;
  if (pages != nullptr) *pages = 0;
  if (name == nullptr) return 0;
  if (name[0] == '\0') {
    say_why(report, "no input image named: the name is empty");
    return 0;
  }
  TiffContext ctx;
  ctx.report = report;
  TIFF* tif = open_for_reading(name, &ctx);
  if (tif == nullptr) {
    say_out(report, "Error opening tiff file : %s\n", name);
    return 0;
  }
  if (pages != nullptr) *pages = int(TIFFNumberOfDirectories(tif));
  if (!choose_page(tif, how, name, report)) {
    TIFFClose(tif);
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
  int ok = photo == PHOTOMETRIC_RGB || colour_spaces(how);
  if (ok) ok = rgba_convertible(tif, name, report);
  TIFFClose(tif);
  return ok;
}

}  // namespace

extern "C" int readRGBtiffinfo(const char* name, char** software, char** description,
                               uint16_t* photometric, int* width, int* height, int32_t* orientation,
                               rgbtiffReport* report) {
  return read_info(name, nullptr, software, description, photometric, width, height, orientation,
                   nullptr, report);
}

extern "C" int rgbtiffReadInfo(const char* name, const rgbtiffReading* how, uint16_t* photometric,
                               int* width, int* height, int32_t* orientation, int* pages,
                               rgbtiffReport* report) {
  return read_info(name, how, nullptr, nullptr, photometric, width, height, orientation, pages,
                   report);
}

int read_raster(const char* name, const rgbtiffReading* how, uint32_t* raster, int want_w,
                int want_h, rgbtiffReport* report) {
  clear_why(report);
  if (name == nullptr || name[0] == '\0') return 0;
  TiffContext ctx;
  ctx.report = report;
  TIFF* tif = open_for_reading(name, &ctx);
  if (tif == nullptr) return 0;
  if (!choose_page(tif, how, name, report)) {
    TIFFClose(tif);
    return 0;
  }
  uint32_t w = 0, h = 0;
  uint16_t photo = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photo);
  if (photo != PHOTOMETRIC_RGB && !colour_spaces(how)) {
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
  // still read, as long as some of it decodes (all of it, with strict).
  const int ok = read_rgba(tif, how, w, h, raster, &ctx, name, report);
  TIFFClose(tif);
  return ok;
}

extern "C" int readRGBtiffraster(const char* name, uint32_t* raster, int width, int height,
                                 rgbtiffReport* report) {
  if (width < 0 || height < 0) return 0;
  return read_raster(name, nullptr, raster, width, height, report);
}

extern "C" int rgbtiffReadRaster(const char* name, const rgbtiffReading* how, uint32_t* raster,
                                 int width, int height, rgbtiffReport* report) {
  if (width < 0 || height < 0) return 0;
  return read_raster(name, how, raster, width, height, report);
}

namespace {

// Where the 16-bit samples of a page lie: its strips or tiles, plane by
// plane, and in a plane row by row of pieces.
struct SampleLayout {
  uint32_t w = 0, h = 0, tw = 0, th = 0, rows_per = 0;
  uint32_t colours = 0, per_pixel = 0, pieces = 0, across = 1, down = 1;
  bool tiled = false, separate = false;
  tmsize_t size = 0;  // bytes of the largest piece
};

struct SampleSpan {
  uint32_t low = 0xffff, high = 0;
  bool seen = false;
  void take(const SampleSpan& o) {
    low = std::min(low, o.low);
    high = std::max(high, o.high);
    seen = seen || o.seen;
  }
};

// The layout of the page tif is on; 0 when its samples are not 16-bit
// unsigned integers.
int sample_layout(TIFF* tif, SampleLayout& l) {
  uint16_t bits = 0, format = SAMPLEFORMAT_UINT, spp = 1, planar = PLANARCONFIG_CONTIG, extra = 0;
  const uint16_t* kinds = nullptr;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &l.w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &l.h);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra, &kinds);
  if (!(bits == 16 && format == SAMPLEFORMAT_UINT && spp >= 1 && extra < spp && l.w > 0 && l.h > 0))
    return 0;
  l.tiled = TIFFIsTiled(tif);
  if (l.tiled) {
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &l.tw);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &l.th);
    if (l.tw == 0 || l.th == 0) return 0;
  } else {
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &l.rows_per);
    if (l.rows_per == 0 || l.rows_per > l.h) l.rows_per = l.h;
  }
  l.size = l.tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
  l.separate = planar == PLANARCONFIG_SEPARATE;
  l.colours = uint32_t(spp - extra);
  l.per_pixel = l.separate ? 1 : spp;
  l.pieces = l.tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  l.across = l.tiled ? (l.w + l.tw - 1) / l.tw : 1;
  l.down = l.tiled ? (l.h + l.th - 1) / l.th : (l.h + l.rows_per - 1) / l.rows_per;
  return l.size > 0;
}

// The span of the colour samples of pieces [k0, k1) that decode; false
// when no buffer could be had.
bool span_of_pieces(TIFF* tif, const SampleLayout& l, uint32_t k0, uint32_t k1, SampleSpan& span) {
  uint16_t* buf = static_cast<uint16_t*>(malloc(size_t(l.size)));
  if (buf == nullptr) return false;
  for (uint32_t k = k0; k < k1; k++) {
    const uint32_t plane = l.separate ? k / (l.across * l.down) : 0;
    if (plane >= l.colours) break;  // the extra samples' planes come last
    const uint32_t at = l.separate ? k % (l.across * l.down) : k;
    const tmsize_t got = l.tiled ? TIFFReadEncodedTile(tif, k, buf, l.size)
                                 : TIFFReadEncodedStrip(tif, k, buf, l.size);
    if (got <= 0) continue;  // a damaged piece says nothing of the range
    const uint32_t x0 = l.tiled ? (at % l.across) * l.tw : 0,
                   y0 = l.tiled ? (at / l.across) * l.th : at * l.rows_per;
    const uint32_t piece_w = l.tiled ? l.tw : l.w, rows = l.tiled ? l.th : l.rows_per;
    for (uint32_t r = 0; r < rows && y0 + r < l.h; r++) {
      for (uint32_t c = 0; c < piece_w && x0 + c < l.w; c++) {
        for (uint32_t s = 0; s < (l.separate ? 1 : l.colours); s++) {
          const size_t index = (size_t(r) * piece_w + c) * l.per_pixel + s;
          if (tmsize_t((index + 1) * 2) > got) continue;
          const uint16_t v = buf[index];
          span.low = v < span.low ? v : span.low;
          span.high = v > span.high ? v : span.high;
          span.seen = true;
        }
      }
    }
  }
  free(buf);
  return true;
}

// The span over bands of pieces, each through a handle of its own on the
// file open on fd. Pieces are independent and damaged ones count for
// nothing, so the span is the one-thread span whatever the order; false
// when a band could not be read (then the caller reads it all itself).
struct BandedSpan {
  const char* name;
  int fd;
  const rgbtiffReading* how;
  const SampleLayout* layout;
  int64_t bands;
  std::atomic<bool> failed{false};
  SampleSpan* spans;  // one a band
};

void span_of_band(void* self, int64_t k) {
  BandedSpan& job = *static_cast<BandedSpan*>(self);
  if (job.failed.load(std::memory_order_relaxed)) return;
  const uint32_t k0 = uint32_t(band_begin(job.layout->pieces, job.bands, k));
  const uint32_t k1 = uint32_t(band_begin(job.layout->pieces, job.bands, k + 1));
  TiffContext ctx;
  TIFF* tif = open_band(job.name, job.fd, job.how, ctx);
  SampleLayout mine;
  // The handle must see the layout the first one saw.
  const bool ok = tif != nullptr && sample_layout(tif, mine) && mine.pieces == job.layout->pieces &&
                  mine.size == job.layout->size &&
                  span_of_pieces(tif, *job.layout, k0, k1, job.spans[k]);
  if (tif != nullptr) TIFFClose(tif);
  if (!ok) job.failed.store(true, std::memory_order_relaxed);
}

}  // namespace

extern "C" int rgbtiffSampleRange(const char* name, const rgbtiffReading* how, uint16_t* lo,
                                  uint16_t* hi) {
  rgbtiffReport quiet;
  memset(&quiet, 0, sizeof quiet);
  TiffContext ctx;
  ctx.report = &quiet;
  TIFF* tif = open_for_reading(name, &ctx);
  if (tif == nullptr) return 0;
  SampleLayout layout;
  SampleSpan span;
  bool read = false;
  if (choose_page(tif, how, name, &quiet) && sample_layout(tif, layout)) {
    const int threads = how != nullptr && how->parts != nullptr ? how->threads : 1;
    const int64_t bands = band_count(threads, layout.pieces, layout.w, layout.h);
    std::unique_ptr<SampleSpan[]> spans(
        threads > 1 && bands >= 2 ? new (std::nothrow) SampleSpan[bands] : nullptr);
    if (spans) {
      BandedSpan job;
      job.name = name;
      job.fd = TIFFFileno(tif);
      job.how = how;
      job.layout = &layout;
      job.bands = bands;
      job.spans = spans.get();
      how->parts(how->runner, bands, span_of_band, &job);
      read = !job.failed.load();
      for (int64_t k = 0; read && k < bands; k++) span.take(spans[k]);
    }
    if (!read) {
      span = SampleSpan();
      span_of_pieces(tif, layout, 0, layout.pieces, span);
    }
  }
  TIFFClose(tif);
  if (!span.seen) return 0;
  *lo = uint16_t(span.low);
  *hi = uint16_t(span.high);
  return 1;
}

struct rgbtiffWriter {
  TIFF* tif = nullptr;
  TiffContext ctx;
  stagedFile file;  // where the image goes
  const char* name = nullptr;
  int width = 0, height = 0, next_row = 0;
  int bits = 0;             // 0 for RGBA images; 16 or 32 for label images
  uint32_t strip_rows = 0;  // a label image's rows per strip
  // 1 once rows went through rgbtiffWriteRow or rgbtiffWriteLabelRow, 2
  // rgbtiffWriteRows, 3 rgbtiffWriteStrips
  int scanlines = 0;
  bool compressed = false;        // through the codec, scanline by scanline
  unsigned char* line = nullptr;  // the scanline in the file's samples, where they differ
  rgbtiffReport* report = nullptr;
};

namespace {

// The buffer the library gathers a file's strips in before it writes them.
constexpr tmsize_t kWriteBuffer = tmsize_t(1) << 20;

void release_writer(rgbtiffWriter* w) {
  staged_release(w->file);
  free(w->line);
  delete w;
}

// The reason a write through libtiff failed: the system's, when a read or
// write of the library's failed, else the library's last error, else
// errno's. clear_reason comes before each call into the library, so a
// reason left from earlier is never given for its failure.
const char* tiff_failure(const rgbtiffWriter* w) {
  if (w->ctx.last_errno != 0) return strerror(w->ctx.last_errno);
  return w->ctx.last[0] != '\0' ? w->ctx.last : strerror(errno);
}

void clear_reason(rgbtiffWriter* w) {
  errno = 0;
  w->ctx.last_errno = 0;
}

rgbtiffWriter* give_up(rgbtiffWriter* w) {
  release_writer(w);
  return nullptr;
}

// Opens the file that an image writer fills (see rgbtiffWriter for which).
// Returns null with the reason in report.
rgbtiffWriter* begin_write(const char* name, int width, int height, rgbtiffReport* report) {
  if (!staged_named(name, report)) return nullptr;
  rgbtiffWriter* w = new (std::nothrow) rgbtiffWriter();
  if (w == nullptr) {
    say_why(report, "%s: out of memory for the image writer", name);
    return nullptr;
  }
  w->name = name;
  w->width = width;
  w->height = height;
  w->report = report;
  w->ctx.report = report;
  w->ctx.quiet = true;
  const int fd = staged_open(w->file, name, true, report);
  if (fd < 0) return give_up(w);
  w->tif = open_tiff(name, fd, "w", &w->ctx);
  if (w->tif == nullptr) {
    say_why(report, "%s: cannot create the image: %s", name, tiff_failure(w));
    close(fd);
    staged_remove(w->file);
    return give_up(w);
  }
  // An uncompressed image is one strip, which the library would otherwise
  // gather whole in a buffer of its own (mapped fresh for every file) and
  // write in one piece; a buffer of 1 MiB flushed as it fills writes the
  // very same bytes. Without it the library keeps its own way.
  TIFFWriteBufferSetup(w->tif, nullptr, kWriteBuffer);
  return w;
}

// The tags of a label image of width x rows, strips of strip_rows rows
// (0: the library's default), with the given Orientation (0: no tag).
// false once the library has refused one (it must then be given no other).
bool label_tags(TIFF* tif, int bits, int width, int rows, uint32_t strip_rows,
                int32_t orientation) {
  bool tags = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width));
  tags = tags && TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(rows));
  tags = tags && TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  // A label map is long runs of one value: the fastest level packs it in
  // about half the default level's time, into at most about half as many
  // bytes again. Readers decode the same samples whatever the level.
  tags = tags && TIFFSetField(tif, TIFFTAG_ZIPQUALITY, 1);
  tags = tags && TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  tags = tags && TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(bits));
  tags = tags && TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  // Signed 32-bit samples: some readers refuse unsigned ones of that width.
  tags = tags &&
         TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT,
                      static_cast<uint16_t>(bits == 16 ? SAMPLEFORMAT_UINT : SAMPLEFORMAT_INT));
  tags = tags && TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  if (orientation != 0)
    tags = tags && TIFFSetField(tif, TIFFTAG_ORIENTATION, static_cast<uint16_t>(orientation));
  // Compressed scanlines need strips of a bounded size.
  if (!tags) return false;
  return TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP,
                      strip_rows != 0 ? strip_rows : TIFFDefaultStripSize(tif, 0));
}

// A label image's row in the file's samples (libtiff puts them in the
// file's byte order itself).
void label_samples(int bits, int width, const int32_t* labels, unsigned char* line) {
  if (bits == 16) {
    uint16_t* out = reinterpret_cast<uint16_t*>(line);
    for (int c = 0; c < width; c++) out[c] = static_cast<uint16_t>(labels[c]);
  } else {
    memcpy(line, labels, size_t(width) * 4);
  }
}

// A tag the library could not take (its memory ran out) would leave a file
// without it: the writer is abandoned rather than write that. When the
// library's memory runs out as it grows its list of tags, the list keeps a
// count one past what it holds, and every later walk of it (writing the
// directory, freeing it, closing the handle) reads past its end. So the
// handle is never given back to the library: its descriptor is closed and
// its memory left, a few kilobytes on a process out of memory, rather than
// a crash.
rgbtiffWriter* refused_tag(rgbtiffWriter* w) {
  say_why(w->report, "%s: cannot create the image: the TIFF library refused a tag: %s", w->name,
          tiff_failure(w));
  close(TIFFFileno(w->tif));
#if VELK_LEAK_CHECKED
  __lsan_ignore_object(w->tif);  // left on purpose, as said above
#endif
  w->tif = nullptr;
  rgbtiffAbandon(w);
  return nullptr;
}

}  // namespace

extern "C" rgbtiffWriter* rgbtiffOpen(const char* name, const char* software,
                                      const char* description, int16_t photometric, int width,
                                      int height, int32_t orientation, rgbtiffReport* report) {
  rgbtiffWriter* w = begin_write(name, width, height, report);
  if (w == nullptr) return nullptr;
  TIFF* tif = w->tif;
  // Once the library has refused a tag it must not be given another: when
  // its memory runs out, its list of tags keeps a count past what it holds.
  bool tags = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width));
  tags = tags && TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height));
  tags = tags && TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  tags = tags && TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  tags = tags && TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  tags = tags && TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4);
  // 0 means the input had no Orientation: leave the tag out rather than
  // hand the library a value it rejects with a diagnostic.
  if (orientation != 0)
    tags = tags && TIFFSetField(tif, TIFFTAG_ORIENTATION, static_cast<uint16_t>(orientation));
  tags = tags && TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, static_cast<uint16_t>(photometric));
  tags = tags && TIFFSetField(tif, TIFFTAG_ARTIST, "Vandrel");
  if (description != nullptr)
    tags = tags && TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, description);
  tags = tags && TIFFSetField(tif, TIFFTAG_SOFTWARE, software != nullptr ? software : "");
  if (!tags) return refused_tag(w);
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

extern "C" int rgbtiffCompress(rgbtiffWriter* w, int scheme) {
  if (scheme == 0) return 1;
  const uint16_t codec = scheme == 1 ? COMPRESSION_ADOBE_DEFLATE : COMPRESSION_ZSTD;
  const char* words = scheme == 1 ? "Deflate" : "ZSTD";
  if (w->tif == nullptr || w->bits != 0 || w->next_row != 0 || (scheme != 1 && scheme != 2))
    return 0;
  if (!TIFFIsCODECConfigured(codec)) {
    say_why(w->report, "%s: the TIFF library cannot write %s", w->name, words);
    return 0;
  }
  // No predictor: the library would difference the caller's own rows in
  // place, and the rendered rows are the run's rasters. Strips of a bounded
  // size, as compressed scanlines need.
  clear_reason(w);
  if (!TIFFSetField(w->tif, TIFFTAG_COMPRESSION, codec) ||
      !TIFFSetField(w->tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(w->tif, 0))) {
    say_why(w->report, "%s: cannot write the image %s-compressed: %s", w->name, words,
            tiff_failure(w));
    return 0;
  }
  w->compressed = true;
  return 1;
}

extern "C" rgbtiffWriter* rgbtiffOpenLabels(const char* name, int bits, int width, int height,
                                            int32_t orientation, rgbtiffReport* report) {
  if (bits != 16 && bits != 32) return nullptr;
  rgbtiffWriter* w = begin_write(name, width, height, report);
  if (w == nullptr) return nullptr;
  w->bits = bits;
  if (!label_tags(w->tif, bits, width, height, 0, orientation)) return refused_tag(w);
  TIFFGetFieldDefaulted(w->tif, TIFFTAG_ROWSPERSTRIP, &w->strip_rows);
  w->line = static_cast<unsigned char*>(malloc(size_t(width) * size_t(bits / 8) + 1));
  if (w->line == nullptr) {
    say_why(report, "%s: out of memory for a scanline", name);
    rgbtiffAbandon(w);
    return nullptr;
  }
  return w;
}

extern "C" int rgbtiffWriteLabelRow(rgbtiffWriter* w, const int32_t* labels) {
  if (w->tif == nullptr || w->bits == 0 || w->next_row >= w->height || w->scanlines == 3) return 0;
  w->scanlines = 1;
  label_samples(w->bits, w->width, labels, w->line);
  clear_reason(w);
  if (TIFFWriteScanline(w->tif, w->line, uint32_t(w->next_row++), 0) >= 0) return 1;
  say_why(w->report, "%s: cannot write the image: %s", w->name, tiff_failure(w));
  return 0;
}

// Strips compressed apart from their image: the file a handle of the
// library's writes them into, in memory, and where each one lies in it.
struct rgbtiffStrips {
  unsigned char* bytes = nullptr;
  uint64_t size = 0, capacity = 0, at = 0;
  bool failed = false;  // memory ran out: the library was told its write failed
  int first_row = 0, rows = 0;
  uint32_t strips = 0;
  uint64_t* offset = nullptr;  // then the byte counts, strips apart
  ~rgbtiffStrips() {
    free(bytes);
    free(offset);
  }
};

namespace {

tmsize_t strips_read(thandle_t h, void* to, tmsize_t n) {
  rgbtiffStrips& s = *static_cast<rgbtiffStrips*>(h);
  const uint64_t got = s.at < s.size ? std::min<uint64_t>(uint64_t(n), s.size - s.at) : 0;
  if (got > 0) memcpy(to, s.bytes + s.at, size_t(got));
  s.at += got;
  return tmsize_t(got);
}

tmsize_t strips_write(thandle_t h, void* from, tmsize_t n) {
  rgbtiffStrips& s = *static_cast<rgbtiffStrips*>(h);
  const uint64_t end = s.at + uint64_t(n);
  if (end > s.capacity) {
    const uint64_t more = std::max<uint64_t>(end, 2 * s.capacity);
    void* grown = more <= SIZE_MAX ? realloc(s.bytes, size_t(more)) : nullptr;
    if (grown == nullptr) {
      s.failed = true;
      return -1;
    }
    s.bytes = static_cast<unsigned char*>(grown);
    s.capacity = more;
  }
  if (s.at > s.size) memset(s.bytes + s.size, 0, size_t(s.at - s.size));
  memcpy(s.bytes + s.at, from, size_t(n));
  s.at = end;
  s.size = std::max(s.size, end);
  return n;
}

toff_t strips_seek(thandle_t h, toff_t off, int whence) {
  rgbtiffStrips& s = *static_cast<rgbtiffStrips*>(h);
  const uint64_t from = whence == SEEK_CUR ? s.at : whence == SEEK_END ? s.size : 0;
  s.at = from + off;
  return s.at;
}

int strips_close(thandle_t) { return 0; }
toff_t strips_size(thandle_t h) { return static_cast<rgbtiffStrips*>(h)->size; }
int strips_map(thandle_t, void**, toff_t*) { return 0; }
void strips_unmap(thandle_t, void*, toff_t) {}

// Writes the rows of s into it through a handle of the library's set up
// as w's, so that each strip's bytes are those w would give them. Returns
// false when memory or the library failed.
bool pack_strips(const rgbtiffWriter* w, const int32_t* labels, rgbtiffStrips& s) {
  TiffContext ctx;
  ctx.quiet = true;
  TIFFOpenOptions* opts = diagnostic_options(&ctx);
  if (opts == nullptr) return false;
  TIFF* tif = TIFFClientOpenExt(w->name, "w", &s, strips_read, strips_write, strips_seek,
                                strips_close, strips_size, strips_map, strips_unmap, opts);
  TIFFOpenOptionsFree(opts);
  if (tif == nullptr) return false;
  // The buffer decides how the library compresses a strip, as w's does.
  bool ok = TIFFWriteBufferSetup(tif, nullptr, kWriteBuffer) &&
            label_tags(tif, w->bits, w->width, s.rows, w->strip_rows, 0);
  unsigned char* line = ok ? static_cast<unsigned char*>(malloc(size_t(w->width) * 4)) : nullptr;
  for (int r = 0; line != nullptr && ok && r < s.rows; r++) {
    label_samples(w->bits, w->width, labels + size_t(r) * size_t(w->width), line);
    ok = TIFFWriteScanline(tif, line, uint32_t(r), 0) >= 0;
  }
  ok = ok && line != nullptr && TIFFFlushData(tif) && !s.failed;
  free(line);
  if (ok) {
    s.strips = TIFFNumberOfStrips(tif);
    s.offset = static_cast<uint64_t*>(calloc(2 * size_t(s.strips), sizeof(uint64_t)));
    ok = s.offset != nullptr;
    for (uint32_t k = 0; ok && k < s.strips; k++) {
      s.offset[k] = TIFFGetStrileOffset(tif, k);
      s.offset[s.strips + k] = TIFFGetStrileByteCount(tif, k);
      ok = s.offset[k] + s.offset[s.strips + k] <= s.size;
    }
  }
  // Closed without the directory: only the strips are wanted.
  TIFFSetMode(tif, O_RDONLY);
  TIFFClose(tif);
  return ok;
}

}  // namespace

extern "C" uint32_t rgbtiffLabelStripRows(const rgbtiffWriter* w) { return w->strip_rows; }

extern "C" rgbtiffStrips* rgbtiffPackLabelRows(const rgbtiffWriter* w, const int32_t* labels,
                                               int first_row, int rows) {
  const int64_t end = int64_t(first_row) + rows;
  if (w->tif == nullptr || w->bits == 0 || first_row < 0 || rows <= 0 || end > w->height ||
      first_row % int64_t(w->strip_rows) != 0 ||
      (end != w->height && rows % int64_t(w->strip_rows) != 0))
    return nullptr;
  rgbtiffStrips* s = new (std::nothrow) rgbtiffStrips();
  if (s == nullptr) return nullptr;
  s->first_row = first_row;
  s->rows = rows;
  if (!pack_strips(w, labels, *s)) {
    delete s;
    return nullptr;
  }
  return s;
}

extern "C" int rgbtiffWriteStrips(rgbtiffWriter* w, rgbtiffStrips* s) {
  int ok = 0;
  if (w->tif == nullptr || w->bits == 0 || w->scanlines == 1) {
  } else if (s == nullptr) {
    say_why(w->report, "%s: cannot write the image: out of memory for its compressed strips",
            w->name);
  } else if (s->first_row == w->next_row) {
    w->scanlines = 3;
    const uint32_t strip = uint32_t(s->first_row) / w->strip_rows;
    ok = 1;
    clear_reason(w);
    for (uint32_t k = 0; ok && k < s->strips; k++) {
      const tmsize_t bytes = tmsize_t(s->offset[s->strips + k]);
      ok = TIFFWriteRawStrip(w->tif, strip + k, s->bytes + s->offset[k], bytes) == bytes;
    }
    if (ok)
      w->next_row += s->rows;
    else
      say_why(w->report, "%s: cannot write the image: %s", w->name, tiff_failure(w));
  }
  delete s;
  return ok;
}

extern "C" void rgbtiffFreeStrips(rgbtiffStrips* s) { delete s; }

namespace {

// Writes the next row of an RGBA image as a scanline; the caller checked
// that one is due.
int write_row(rgbtiffWriter* w, const uint32_t* words) {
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
  clear_reason(w);
  if (TIFFWriteScanline(w->tif, bytes, uint32_t(w->next_row++), 0) >= 0) return 1;
  say_why(w->report, "%s: cannot write the image: %s", w->name, tiff_failure(w));
  return 0;
}

}  // namespace

extern "C" int rgbtiffWriteRow(rgbtiffWriter* w, const uint32_t* words) {
  if (w->tif == nullptr || w->bits != 0 || w->next_row >= w->height || w->scanlines == 2) return 0;
  w->scanlines = 1;
  return write_row(w, words);
}

extern "C" int rgbtiffWriteRows(rgbtiffWriter* w, const uint32_t* words, int rows) {
  if (w->tif == nullptr || w->bits != 0 || rows < 0 || rows > w->height - w->next_row ||
      w->scanlines == 1)
    return 0;
  w->scanlines = 2;
  if (w->compressed) {
    for (int r = 0; r < rows; r++)
      if (!write_row(w, words + size_t(r) * size_t(w->width))) return 0;
    return 1;
  }
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // The image is one uncompressed strip, and the library appends raw data
  // to a strip at the file's end exactly where its own scanline buffer
  // would have gone: the same bytes, without passing through that buffer.
  const tmsize_t bytes = tmsize_t(rows) * tmsize_t(w->width) * 4;
  clear_reason(w);
  if (rows > 0 && TIFFWriteRawStrip(w->tif, 0, const_cast<uint32_t*>(words), bytes) != bytes) {
    say_why(w->report, "%s: cannot write the image: %s", w->name, tiff_failure(w));
    return 0;
  }
  w->next_row += rows;
  return 1;
#else
  for (int r = 0; r < rows; r++)
    if (!write_row(w, words + size_t(r) * size_t(w->width))) return 0;
  return 1;
#endif
}

extern "C" int rgbtiffCommit(rgbtiffWriter* w) {
  // TIFFClose returns nothing: flush first so a full disk is seen.
  int ok = w->next_row == w->height;
  clear_reason(w);
  if (ok && !TIFFFlush(w->tif)) {
    say_why(w->report, "%s: cannot write the image: %s", w->name, tiff_failure(w));
    ok = 0;
  }
  if (ok) ok = staged_copy_into_pipe(w->file, TIFFFileno(w->tif));
  // After a failure, closed as rgbtiffAbandon closes: nothing more written.
  if (!ok) TIFFSetMode(w->tif, O_RDONLY);
  TIFFClose(w->tif);  // closes the file descriptor too
  ok = staged_finish(w->file, ok);
  release_writer(w);
  return ok;
}

extern "C" void rgbtiffAbandon(rgbtiffWriter* w) {
  if (w->tif != nullptr) {
    // Closing a handle open for writing flushes it first: the directory
    // and whatever data the library still holds. After a failure that is
    // work on a file to be removed, through a library whose last step
    // failed; as a handle open for reading it is released without writing.
    TIFFSetMode(w->tif, O_RDONLY);
    TIFFClose(w->tif);
  }
  staged_remove(w->file);
  release_writer(w);
}

namespace {

// The compressions that give back every sample of 8 or 16 bits as written.
bool lossless_compression(uint16_t compression) {
  switch (compression) {
    case COMPRESSION_NONE:
    case COMPRESSION_LZW:
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
    case COMPRESSION_PACKBITS:
    case COMPRESSION_LZMA:
    case COMPRESSION_ZSTD:
      return true;
    default:
      return false;
  }
}

struct CompressionName {
  char text[48];
};

// The library's name of a compression scheme, or its number when the
// library has no codec for it.
CompressionName compression_name(uint16_t compression) {
  CompressionName n;
  const TIFFCodec* codec = TIFFFindCODEC(compression);
  if (codec != nullptr && codec->name != nullptr)
    snprintf(n.text, sizeof n.text, "%s", codec->name);
  else
    snprintf(n.text, sizeof n.text, "number %u", unsigned(compression));
  return n;
}

}  // namespace

extern "C" int readMarkertiff(const char* name, int32_t* markers, int width, int height,
                              rgbtiffReport* report) {
  clear_why(report);
  if (name == nullptr || name[0] == '\0') {
    say_why(report, "the marker image has no name");
    return 0;
  }
  // The library's diagnostics of the opening stay quiet; its reason is
  // given as the marker image's.
  rgbtiffReport quiet;
  memset(&quiet, 0, sizeof quiet);
  TiffContext ctx;
  ctx.report = &quiet;
  TIFF* tif = open_for_reading(name, &ctx, report, "cannot open the marker image",
                               "cannot open the marker image");
  ctx.report = report;
  if (tif == nullptr) return 0;
  uint32_t w = 0, h = 0;
  uint16_t spp = 1, bits = 1, format = SAMPLEFORMAT_UINT, orientation = ORIENTATION_TOPLEFT;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  const bool has_orientation = TIFFGetField(tif, TIFFTAG_ORIENTATION, &orientation) != 0;
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  const bool tiled = TIFFIsTiled(tif) != 0;
  uint32_t tw = 0, th = 0;
  if (tiled) {
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
  }
  // Writers tile small images with tiles larger than the image, but a tile
  // of many times the image's pixels and of more than 16 Mpx is a damaged
  // directory, whose buffer could be gigabytes.
  const uint64_t most = std::max<uint64_t>(4 * (uint64_t(w) + 16) * (uint64_t(h) + 16), 1u << 24);
  int ok = 0;
  const bool integers = format == SAMPLEFORMAT_UINT || format == SAMPLEFORMAT_INT;
  if (spp != 1 || (bits != 8 && bits != 16 && bits != 32) || !integers)
    say_why(report,
            "%s: a marker image has one integer sample of 8, 16 or 32 bits per pixel, signed "
            "or unsigned, not %u %s of %u bits",
            name, unsigned(spp),
            format == SAMPLEFORMAT_UINT     ? "unsigned"
            : format == SAMPLEFORMAT_INT    ? "signed"
            : format == SAMPLEFORMAT_IEEEFP ? "floating-point"
                                            : "other",
            unsigned(bits));
  else if (has_orientation && orientation != ORIENTATION_TOPLEFT)
    say_why(report,
            "%s: the marker image has Orientation %u; only 1 (rows from the top, as stored) "
            "is read",
            name, unsigned(orientation));
  else if (ctx.bad_orientation)
    say_why(report,
            "%s: the marker image has an Orientation of no known value; only 1 (rows from the "
            "top, as stored) is read",
            name);
  else if (w != uint32_t(width) || h != uint32_t(height))
    say_why(report, "%s: the marker image is %u x %u pixels; the input is %d x %d", name,
            unsigned(w), unsigned(h), width, height);
  else if (compression == COMPRESSION_JPEG || compression == COMPRESSION_OJPEG)
    // JPEG keeps the look of an image, not its values: seed 3 may come
    // back as 2, or as no seed.
    say_why(report, "%s: the marker image is JPEG-compressed, which changes its values", name);
  else if (!lossless_compression(compression))
    // Others may keep values within a bound only (LERC's maximum error:
    // 3 changed 366 of 2,400 seeds), and the file need not say which: a
    // marker image is read only through a scheme that always gives back
    // every value.
    say_why(report,
            "%s: the marker image's compression, %s, may change its values; only uncompressed, "
            "LZW, Deflate, PackBits, LZMA and ZSTD marker images are read",
            name, compression_name(compression).text);
  else if (tiled && uint64_t(tw) * th > most)
    say_why(report, "%s: the marker image declares tiles of %u x %u pixels for %u x %u", name,
            unsigned(tw), unsigned(th), unsigned(w), unsigned(h));
  else
    ok = 1;
  if (ok) {
    const tmsize_t size = tiled ? TIFFTileSize(tif) : TIFFScanlineSize(tif);
    unsigned char* buf = size > 0 ? static_cast<unsigned char*>(malloc(size_t(size))) : nullptr;
    if (buf == nullptr || (tiled && (tw == 0 || th == 0))) {
      say_why(report, "%s: cannot read the marker image", name);
      ok = 0;
    }
    const bool is_signed = format == SAMPLEFORMAT_INT;
    auto sample = [bits, buf, is_signed](size_t k) -> int64_t {
      if (bits == 8) return is_signed ? int64_t(int8_t(buf[k])) : int64_t(buf[k]);
      if (bits == 16) {
        const uint16_t v = reinterpret_cast<const uint16_t*>(buf)[k];
        return is_signed ? int64_t(int16_t(v)) : int64_t(v);
      }
      const uint32_t v = reinterpret_cast<const uint32_t*>(buf)[k];
      return is_signed ? int64_t(int32_t(v)) : int64_t(v);
    };
    // Negative values are the markers' own refusal to give, with their
    // pixel; unsigned 32-bit values beyond a model number are refused here.
    auto store = [&](uint32_t r, uint32_t c, int64_t v) {
      if (v > INT32_MAX) {
        say_why(report,
                "%s: marker (row %u, column %u) is %lld, above the largest model number "
                "2147483647",
                name, unsigned(r), unsigned(c), (long long)v);
        return false;
      }
      markers[size_t(r) * w + c] = int32_t(v);
      return true;
    };
    if (ok && !tiled) {
      for (uint32_t r = 0; ok && r < h; r++) {
        if (TIFFReadScanline(tif, buf, r, 0) < 0) {
          say_why(report, "%s: cannot read row %u of the marker image", name, unsigned(r));
          ok = 0;
          break;
        }
        for (uint32_t c = 0; ok && c < w; c++) ok = store(r, c, sample(c));
      }
    } else if (ok) {
      for (uint32_t y = 0; ok && y < h; y += th) {
        for (uint32_t x = 0; ok && x < w; x += tw) {
          if (TIFFReadTile(tif, buf, x, y, 0, 0) < 0) {
            say_why(report, "%s: cannot read a tile of the marker image", name);
            ok = 0;
            break;
          }
          for (uint32_t r = y; ok && r < h && r < y + th; r++)
            for (uint32_t c = x; ok && c < w && c < x + tw; c++)
              ok = store(r, c, sample(size_t(r - y) * tw + (c - x)));
        }
      }
    }
    free(buf);
  }
  TIFFClose(tif);
  return ok;
}
