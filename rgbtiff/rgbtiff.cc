// rgbtiff/rgbtiff.cc: TIFF reading (size, then RGBA raster) and writing
// through libtiff. Owns ori, which only the classic forms touch. Every file
// read is opened and closed within one call; written images go through a
// temporary file renamed over the target.
#include "rgbtiff/rgbtiff.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <new>

int32_t ori = 0;

namespace {

char* copy_text(const char* s) { return s != nullptr ? strdup(s) : nullptr; }

// The reason of a failure: kept in the report, and printed when it has a
// stream for reasons.
void say_why(rgbtiffReport* report, const char* format, ...) __attribute__((format(printf, 2, 3)));
void say_why(rgbtiffReport* report, const char* format, ...) {
  if (report == nullptr) return;
  va_list ap;
  va_start(ap, format);
  vsnprintf(report->why, sizeof report->why, format, ap);
  va_end(ap);
  if (report->err != nullptr) fprintf(report->err, "velk: %s\n", report->why);
}

// What one libtiff handle reports to: the caller's report, and the errors
// the library has reported on the handle, counted so that a reading can
// tell the strips that decoded from those that did not, the last one kept
// to say why.
struct TiffContext {
  rgbtiffReport* report = nullptr;
  unsigned errors = 0;
  char last[256] = "";
  // The library drops an Orientation tag of no known value (0, above 8)
  // with an error, and reads the file as if it had none.
  bool bad_orientation = false;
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
  ctx->errors++;
  va_list copy;
  va_copy(copy, ap);
  vsnprintf(ctx->last, sizeof ctx->last, format, copy);
  va_end(copy);
  if (strstr(ctx->last, "\"Orientation\"") != nullptr) ctx->bad_orientation = true;
  print_diagnostic(ctx->report, "", module, format, ap);
  return 1;  // handled: the process-wide handlers stay quiet
}

int on_tiff_warning(TIFF*, void* user, const char* module, const char* format, va_list ap) {
  print_diagnostic(static_cast<TiffContext*>(user)->report, "Warning, ", module, format, ap);
  return 1;
}

// TIFFFdOpen with the diagnostics of this handle sent to ctx. On failure the
// descriptor is still the caller's.
TIFF* open_tiff(const char* name, int fd, const char* mode, TiffContext* ctx) {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (opts == nullptr) {
    snprintf(ctx->last, sizeof ctx->last, "out of memory for the TIFF library's options");
    return nullptr;
  }
  TIFFOpenOptionsSetErrorHandlerExtR(opts, on_tiff_error, ctx);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, on_tiff_warning, ctx);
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
  bool opaque;
};

void make_opaque(uint32_t* cp, uint32_t w, uint32_t h, int32_t toskew) {
  for (uint32_t y = 0; y < h; y++, cp += toskew)
    for (uint32_t x = 0; x < w; x++) *cp++ |= 0xff000000u;
}

void count_piece(CountingReader* r) {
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

// TIFFReadRGBAImage (bottom row first, stop-on-error off), with undeclared
// extra samples read as colour rather than alpha. Returns 0 after a reason
// when the reading cannot start, or when not one strip or tile decoded (an
// allocation inside the library that failed, a file replaced since its
// size was read, a file whose every strip is damaged): the raster would
// hold nothing of the image.
int read_rgba(TIFF* tif, uint32_t w, uint32_t h, uint32_t* raster, const TiffContext* ctx,
              const char* name, rgbtiffReport* report) {
  char emsg[1024] = "";
  CountingReader reader;
  memset(&reader, 0, sizeof reader);
  if (!TIFFRGBAImageOK(tif, emsg) || !TIFFRGBAImageBegin(&reader.img, tif, 0, emsg)) {
    say_why(report, "%s: the image cannot be converted to RGBA: %s", name, emsg);
    return 0;
  }
  reader.img.req_orientation = ORIENTATION_BOTLEFT;
  uint16_t spp = 0;
  TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  reader.opaque = reader.img.alpha != 0 && spp > 3 && !declares_extrasamples(tif);
  reader.ctx = ctx;
  reader.errors_seen = ctx->errors;
  if (reader.img.isContig && reader.img.put.contig != nullptr) {
    reader.contig = reader.img.put.contig;
    reader.img.put.contig = counted_contig;
  } else if (!reader.img.isContig && reader.img.put.separate != nullptr) {
    reader.separate = reader.img.put.separate;
    reader.img.put.separate = counted_separate;
  }
  TIFFRGBAImageGet(&reader.img, raster, w, h);
  TIFFRGBAImageEnd(&reader.img);
  if (reader.decoded > 0) return 1;
  say_why(report, "%s: cannot read the image: no strip or tile of it could be decoded%s%s", name,
          ctx->last[0] != '\0' ? ": " : "", ctx->last);
  return 0;
}

}  // namespace

namespace {

mode_t current_umask() {
  mode_t m = umask(0);
  umask(m);
  return m;
}

// The classic forms' report: the classic messages on stdout, reasons on
// stderr.
rgbtiffReport classic_report() {
  rgbtiffReport r;
  memset(&r, 0, sizeof r);
  r.out = stdout;
  r.err = stderr;
  return r;
}

void clear_why(rgbtiffReport* report) {
  if (report != nullptr) report->why[0] = '\0';
}

}  // namespace

extern "C" int readRGBtiffinfo(const char* name, char** software, char** description,
                               uint16_t* photometric, int* width, int* height, int32_t* orientation,
                               rgbtiffReport* report) {
  clear_why(report);
  if (software != nullptr) *software = nullptr;
  if (description != nullptr) *description = nullptr;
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

int read_raster(const char* name, uint32_t* raster, int want_w, int want_h, rgbtiffReport* report) {
  clear_why(report);
  if (name == nullptr || name[0] == '\0') return 0;
  TiffContext ctx;
  ctx.report = report;
  TIFF* tif = open_for_reading(name, &ctx);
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
  // still read, as long as some of it decodes.
  const int ok = read_rgba(tif, w, h, raster, &ctx, name, report);
  TIFFClose(tif);
  return ok;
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
  TIFF* tif = nullptr;
  TiffContext ctx;
  char* target = nullptr;  // the file the image ends up in (through links, the one they name)
  char* tmp = nullptr;     // the temporary file beside it; null when none has a name
  int pipe = -1;  // a pipe or character device the finished file is copied into; -1 otherwise
  bool pipe_is_fifo = false;  // pipe is a named pipe, not a character device
  const char* name = nullptr;
  int width = 0, height = 0, next_row = 0;
  int bits = 0;                   // 0 for RGBA images; 16 or 32 for label images
  int scanlines = 0;              // 1 once rows went through rgbtiffWriteRow, 2 rgbtiffWriteRows
  unsigned char* line = nullptr;  // the scanline in the file's samples, where they differ
  rgbtiffReport* report = nullptr;
  FILE* text = nullptr;  // a text file's stream, instead of tif
  bool text_failed = false;
};

namespace {

void release_writer(rgbtiffWriter* w) {
  if (w->pipe >= 0) close(w->pipe);
  free(w->target);
  free(w->tmp);
  free(w->line);
  delete w;
}

// The signals on which a process is expected to remove its temporary
// files. They are held back in this thread while a temporary file comes
// into existence or goes away and the report's hook is told, so that a
// handler never misses a file that exists, nor removes one that has just
// become the target.
class HeldSignals {
 public:
  HeldSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
  }
  ~HeldSignals() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

 private:
  sigset_t saved_;
};

void announce(const rgbtiffReport* report, const char* path, int in_flight) {
  if (report != nullptr && report->temporary != nullptr)
    report->temporary(report->temporary_user, path, in_flight);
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

// The file that name stands for when it is written: name itself, or, along
// a chain of symbolic links, the path the last link holds, which need not
// exist yet: a dangling link creates the file it names, as a plain create
// through it would. Null with errno set (ELOOP for a loop or a chain of
// more than 40 links, as the kernel counts them).
char* link_target(const char* name) {
  char* path = strdup(name);
  for (int hops = 0; path != nullptr; hops++) {
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char text[PATH_MAX];
    const ssize_t n = hops < 40 ? readlink(path, text, sizeof text - 1) : -1;
    if (n < 0 || size_t(n) >= sizeof text - 1) {
      errno = hops >= 40 ? ELOOP : n < 0 ? errno : ENAMETOOLONG;
      free(path);
      return nullptr;
    }
    text[n] = '\0';
    // A relative link is relative to the directory that holds it.
    const char* slash = strrchr(path, '/');
    const size_t dir = text[0] == '/' || slash == nullptr ? 0 : size_t(slash - path) + 1;
    char* next = static_cast<char*>(malloc(dir + size_t(n) + 1));
    if (next != nullptr) {
      memcpy(next, path, dir);
      memcpy(next + dir, text, size_t(n) + 1);
    }
    free(path);
    path = next;
  }
  errno = ENOMEM;
  return nullptr;
}

// A file to build the image in before its bytes go into a pipe: libtiff
// must seek, a pipe cannot. It is removed from its directory at once, so
// that no run, however it ends, leaves it behind.
int staging_file(const char* name, rgbtiffReport* report) {
  const char* dir = getenv("TMPDIR");
  if (dir == nullptr || dir[0] == '\0') dir = "/tmp";
  static const char kPattern[] = "/.velk-XXXXXX";
  const size_t length = strlen(dir);
  char* tmp = static_cast<char*>(malloc(length + sizeof kPattern));
  if (tmp == nullptr) {
    say_why(report, "%s: out of memory for the image writer", name);
    return -1;
  }
  memcpy(tmp, dir, length);
  memcpy(tmp + length, kPattern, sizeof kPattern);
  const int fd = mkstemp(tmp);
  if (fd < 0)
    say_why(report, "%s: cannot make the file to stage the image for the pipe in %s: %s", name, dir,
            strerror(errno));
  else
    unlink(tmp);
  free(tmp);
  return fd;
}

// Everything a pipe target receives: the staged file from its first byte.
int copy_into_pipe(rgbtiffWriter* w) {
  const int from = w->tif != nullptr ? TIFFFileno(w->tif) : fileno(w->text);
  char buffer[16384];
  off_t at = 0;
  for (;;) {
    ssize_t got = pread(from, buffer, sizeof buffer, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      say_why(w->report, "%s: cannot read back the staged image: %s", w->name, strerror(errno));
      return 0;
    }
    if (got == 0) return 1;
    at += got;
    for (ssize_t done = 0; done < got;) {
      ssize_t put = write(w->pipe, buffer + done, size_t(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) {
        say_why(w->report, "%s: cannot write the image into the %s: %s", w->name,
                w->pipe_is_fifo ? "pipe" : "device", strerror(errno));
        return 0;
      }
      done += put;
    }
  }
}

// The reason a write through libtiff failed: its last error, or errno's.
const char* tiff_failure(const rgbtiffWriter* w) {
  return w->ctx.last[0] != '\0' ? w->ctx.last : strerror(errno);
}

// Removes the writer's temporary file, if it has one, and tells the
// report's hook, with the signals held so that a handler never sees the
// file gone but still announced.
void remove_staged(rgbtiffWriter* w, rgbtiffReport* report) {
  if (w->tmp == nullptr) return;
  HeldSignals held;
  unlink(w->tmp);
  announce(report, w->tmp, 0);
}

rgbtiffWriter* give_up(rgbtiffWriter* w) {
  release_writer(w);
  return nullptr;
}

// Opens the file that a writer fills (see rgbtiffWriter for which).
// Returns null with the reason in report.
rgbtiffWriter* begin_write(const char* name, int width, int height, rgbtiffReport* report,
                           bool text = false) {
  clear_why(report);
  if (name == nullptr) return nullptr;
  if (name[0] == '\0') {
    say_why(report, "no output image named: the name is empty");
    return nullptr;
  }
  rgbtiffWriter* w = new (std::nothrow) rgbtiffWriter();
  if (w == nullptr) {
    say_why(report, "%s: out of memory for the image writer", name);
    return nullptr;
  }
  const char* kind = text ? "file" : "image";
  w->name = name;
  w->width = width;
  w->height = height;
  w->report = report;
  w->ctx.report = report;
  // A regular file, or one that does not exist yet, is written through a
  // temporary file renamed over the file the name stands for (through a
  // link, the file the link names). Something else is never replaced,
  // since renaming over it would replace the node itself: a named pipe
  // receives the finished file's bytes, and so does a character device
  // such as /dev/null when the file is an image (libtiff seeks, and a
  // character device cannot give back what was written); a text file goes
  // into a character device in place, and anything else is written in
  // place.
  enum { kRename, kInPlace, kIntoPipe } how = kRename;
  struct stat st;
  bool replaced = false;
  if (stat(name, &st) == 0) {
    replaced = S_ISREG(st.st_mode);
    if (!replaced)
      how = S_ISFIFO(st.st_mode) || (S_ISCHR(st.st_mode) && !text) ? kIntoPipe : kInPlace;
    w->target = replaced ? link_target(name) : strdup(name);
  } else if (errno != ELOOP) {  // a loop leaves no target
    w->target = link_target(name);
  }
  if (w->target == nullptr) {
    if (errno == ELOOP)
      say_why(report, "%s: cannot create the %s: the name is a loop of symbolic links", name, kind);
    else
      say_why(report, "%s: cannot create the %s: %s", name, kind, strerror(errno));
    return give_up(w);
  }
  // A file the caller may not write is not replaced, as a plain overwrite
  // would refuse it, though the directory would allow the rename.
  if (replaced && faccessat(AT_FDCWD, w->target, W_OK, AT_EACCESS) != 0) {
    say_why(report, "%s: cannot replace the %s: %s", name, kind, strerror(errno));
    return give_up(w);
  }
  int fd = -1;
  if (how == kRename) {
    w->tmp = temporary_name(w->target);
    if (w->tmp == nullptr) {
      say_why(report, "%s: out of memory for the image writer", name);
      return give_up(w);
    }
    {
      HeldSignals held;
      fd = mkstemp(w->tmp);
      if (fd >= 0) announce(report, w->tmp, 1);
    }
    if (fd < 0) {
      say_why(report, "%s: cannot create the %s: %s", name, kind, strerror(errno));
      return give_up(w);
    }
    // mkstemp makes the file private: give it the mode of the file it
    // replaces (and its owner and group where the caller may), or the mode
    // a plain create would give.
    if (replaced) {
      if (fchown(fd, st.st_uid, st.st_gid) != 0 && fchown(fd, uid_t(-1), st.st_gid) != 0) {
        // Not ours to give away: the file keeps the caller's owner and group.
      }
      fchmod(fd, st.st_mode & 07777);
    } else {
      fchmod(fd, 0666 & ~current_umask());
    }
  } else {
    // Opened without waiting: a pipe without a reader fails at once
    // (ENXIO) instead of blocking.
    const int target = open(w->target, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (target < 0) {
      if (errno == ENXIO && how == kIntoPipe)
        say_why(report, "%s: cannot write the %s: the pipe has no reader", name, kind);
      else
        say_why(report, "%s: cannot create the %s: %s", name, kind, strerror(errno));
      return give_up(w);
    }
    if (how == kInPlace) {
      fd = target;
    } else {
      fcntl(target, F_SETFL, fcntl(target, F_GETFL) & ~O_NONBLOCK);
      w->pipe = target;
      w->pipe_is_fifo = S_ISFIFO(st.st_mode);
      fd = staging_file(name, report);
      if (fd < 0) return give_up(w);
    }
  }
  if (text) {
    w->text = fdopen(fd, "w");
    if (w->text == nullptr) {
      say_why(report, "%s: cannot create the file: %s", name, strerror(errno));
      close(fd);
      remove_staged(w, report);
      return give_up(w);
    }
    return w;
  }
  w->tif = open_tiff(name, fd, "w", &w->ctx);
  if (w->tif == nullptr) {
    say_why(report, "%s: cannot create the image: %s", name, tiff_failure(w));
    close(fd);
    remove_staged(w, report);
    return give_up(w);
  }
  // An uncompressed image is one strip, which the library would otherwise
  // gather whole in a buffer of its own (mapped fresh for every file) and
  // write in one piece; a buffer of 1 MiB flushed as it fills writes the
  // very same bytes. Without it the library keeps its own way.
  TIFFWriteBufferSetup(w->tif, nullptr, tmsize_t(1) << 20);
  return w;
}

// A tag the library could not take (its memory ran out) would leave a file
// without it: the writer is abandoned rather than write that.
rgbtiffWriter* refused_tag(rgbtiffWriter* w) {
  say_why(w->report, "%s: cannot create the image: the TIFF library refused a tag: %s", w->name,
          tiff_failure(w));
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

extern "C" rgbtiffWriter* rgbtiffOpenLabels(const char* name, int bits, int width, int height,
                                            int32_t orientation, rgbtiffReport* report) {
  if (bits != 16 && bits != 32) return nullptr;
  rgbtiffWriter* w = begin_write(name, width, height, report);
  if (w == nullptr) return nullptr;
  w->bits = bits;
  TIFF* tif = w->tif;
  bool tags = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width));
  tags = tags && TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height));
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
  tags = tags && TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
  if (!tags) return refused_tag(w);
  w->line = static_cast<unsigned char*>(malloc(size_t(width) * size_t(bits / 8) + 1));
  if (w->line == nullptr) {
    say_why(report, "%s: out of memory for a scanline", name);
    rgbtiffAbandon(w);
    return nullptr;
  }
  return w;
}

extern "C" int rgbtiffWriteLabelRow(rgbtiffWriter* w, const int32_t* labels) {
  if (w->tif == nullptr || w->bits == 0 || w->next_row >= w->height) return 0;
  if (w->bits == 16) {
    uint16_t* out = reinterpret_cast<uint16_t*>(w->line);
    for (int c = 0; c < w->width; c++) out[c] = static_cast<uint16_t>(labels[c]);
  } else {
    memcpy(w->line, labels, size_t(w->width) * 4);
  }
  // libtiff writes the samples in the file's byte order itself.
  if (TIFFWriteScanline(w->tif, w->line, uint32_t(w->next_row++), 0) >= 0) return 1;
  say_why(w->report, "%s: cannot write the image: %s", w->name, tiff_failure(w));
  return 0;
}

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
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // The image is one uncompressed strip, and the library appends raw data
  // to a strip at the file's end exactly where its own scanline buffer
  // would have gone: the same bytes, without passing through that buffer.
  const tmsize_t bytes = tmsize_t(rows) * tmsize_t(w->width) * 4;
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

extern "C" rgbtiffWriter* rgbtiffOpenText(const char* name, rgbtiffReport* report) {
  return begin_write(name, 0, 0, report, true);
}

extern "C" int rgbtiffWriteText(rgbtiffWriter* w, const char* text, size_t length) {
  if (w->text == nullptr) return 0;
  if (fwrite(text, 1, length, w->text) == length) return 1;
  w->text_failed = true;
  return 0;
}

extern "C" int rgbtiffCommit(rgbtiffWriter* w) {
  int ok;
  if (w->text != nullptr) {
    ok = !w->text_failed && fflush(w->text) == 0 && !ferror(w->text);
    if (!ok) say_why(w->report, "%s: cannot write the file: %s", w->name, strerror(errno));
    if (ok && w->pipe >= 0) ok = copy_into_pipe(w);
    if (fclose(w->text) != 0 && ok) {
      say_why(w->report, "%s: cannot write the file: %s", w->name, strerror(errno));
      ok = 0;
    }
    w->text = nullptr;
  } else {
    // TIFFClose returns nothing: flush first so a full disk is seen.
    ok = w->next_row == w->height;
    if (ok && !TIFFFlush(w->tif)) {
      say_why(w->report, "%s: cannot write the image: %s", w->name, tiff_failure(w));
      ok = 0;
    }
    if (ok && w->pipe >= 0) ok = copy_into_pipe(w);
    TIFFClose(w->tif);  // closes the file descriptor too
  }
  if (w->tmp != nullptr) {
    HeldSignals held;
    if (ok && rename(w->tmp, w->target) != 0) {
      say_why(w->report, "%s: cannot replace the image: %s", w->name, strerror(errno));
      ok = 0;
    }
    if (!ok) unlink(w->tmp);
    announce(w->report, w->tmp, 0);
  }
  release_writer(w);
  return ok;
}

extern "C" void rgbtiffAbandon(rgbtiffWriter* w) {
  if (w->text != nullptr) fclose(w->text);
  if (w->tif != nullptr) TIFFClose(w->tif);
  remove_staged(w, w->report);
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
  if (spp != 1 || (bits != 8 && bits != 16) || format != SAMPLEFORMAT_UINT)
    say_why(report,
            "%s: a marker image has one unsigned sample of 8 or 16 bits per pixel, not %u %s "
            "of %u bits",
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
