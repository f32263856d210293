// velkproc/load.cc: loading an image by what its bytes are. TIFF (and
// anything not known) goes to the classic reading, with its messages; PNG
// and JPEG are decoded straight into the grid's pixel words, placed and
// converted as libtiff's RGBA reading places and converts a TIFF of the
// same samples, so that every output is the same.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>

#include "imagefmt/imagefmt.h"
#include "velkproc/internal.h"

namespace {

// Where file row 0 goes and which way the rows run in the grid (row 0 the
// bottom image row), and whether each row is mirrored: what libtiff's RGBA
// reading does for a TIFF of that Orientation (none reads as 1). It flips
// the rows and columns of the transposing orientations (5 to 8) as it does
// those of 1 to 4, without transposing.
struct placement {
  bool bottom_up;  // file row r is grid row r (else grid row H - 1 - r)
  bool mirrored;
};

placement place(int32_t orientation) {
  switch (orientation) {
    case 2:
    case 6:
      return {false, true};
    case 3:
    case 7:
      return {true, true};
    case 4:
    case 8:
      return {true, false};
    default:
      return {false, false};
  }
}

// The words as libtiff's RGBA reading leaves unassociated alpha:
// premultiplied, rounded to the nearest.
void premultiply(uint32_t* words, size_t n) {
  for (size_t p = 0; p < n; p++) {
    const uint32_t w = words[p];
    const uint32_t a = w >> 24;
    if (a == 255) continue;
    const uint32_t r = ((w & 0xff) * a + 127) / 255;
    const uint32_t g = ((w >> 8 & 0xff) * a + 127) / 255;
    const uint32_t b = ((w >> 16 & 0xff) * a + 127) / 255;
    words[p] = r | g << 8 | b << 16 | a << 24;
  }
}

// libtiff's own rounding of a 16-bit sample.
uint32_t classic_byte(uint32_t v) { return (v + 128) / 257; }

const char* format_short(imageFormat format) { return format == imageFormat::png ? "PNG" : "JPEG"; }

// A decoder on the file open on fd (taken over); null after a reason.
imageDecoder* open_decoder(velk_run& run, const char* name, int fd, imageFormat format,
                           imageHeader& header) {
  struct stat st;
  const uint64_t file_bytes = fstat(fd, &st) == 0 ? uint64_t(st.st_size) : 0;
  FILE* f = fdopen(fd, "rb");
  if (f == nullptr) {
    close(fd);
    run_error(run, VELK_ERROR_MEMORY, "%s: out of memory to read the image", name);
    return nullptr;
  }
  char why[kWhySize] = "";
  imageDecoder* d = decoder_open(format, f, file_bytes, &header, why);
  if (d == nullptr)
    run_error(run, VELK_ERROR_INPUT, "%s: cannot read the %s image: %s", name, format_short(format),
              why);
  return d;
}

// Decodes the whole image into the words (the decoder is released); 0
// after a reason.
int decode(velk_run& run, const char* name, imageFormat format, imageDecoder* d,
           const imageHeader& header, uint32_t* words, const uint8_t* map, uint16_t range[2]) {
  const int W = int(header.width), H = int(header.height);
  const placement at = place(header.orientation);
  uint32_t* first = at.bottom_up ? words : words + size_t(H - 1) * size_t(W);
  const ptrdiff_t step = at.bottom_up ? ptrdiff_t(W) : -ptrdiff_t(W);
  char why[kWhySize] = "";
  if (map != nullptr) decoder_depth(d, map);
  const int ok = decoder_read(d, first, step, why);
  if (ok && !decoder_range(d, &range[0], &range[1])) range[0] = range[1] = 0;
  decoder_close(d);
  if (!ok)
    return run_error(run, VELK_ERROR_INPUT, "%s: cannot read the %s image (%s): %s", name,
                     format_short(format), header.layout, why);
  return 1;
}

// Decodes a PNG or JPEG open on fd (taken over) into a new grid, 16-bit
// samples at the run's depth: a map known from the start, or the image's
// own range, which a first decoding finds.
int read_decoded(velk_run& run, const char* name, int fd, imageFormat format) {
  imageHeader header;
  imageDecoder* d = open_decoder(run, name, fd, format, header);
  if (d == nullptr) return 0;
  const int W = header.width > uint32_t(INT32_MAX) ? -1 : int(header.width);
  const int H = header.height > uint32_t(INT32_MAX) ? -1 : int(header.height);
  const uint64_t pixels = uint64_t(header.width) * header.height;
  const uint64_t extra = pixels > 0 ? (header.decoder_bytes + pixels - 1) / pixels : 0;
  if (!checked_pixel_count(run, name, W, H, extra)) {
    decoder_close(d);
    return 0;
  }
  const size_t n = size_t(W) * size_t(H);
  uint32_t* words = static_cast<uint32_t*>(take_block(run.reserve, n * sizeof(uint32_t)));
  std::unique_ptr<uint8_t[]> map(header.deep && run.depth != 0 ? new (std::nothrow) uint8_t[65536]
                                                               : nullptr);
  if (words == nullptr || (header.deep && run.depth != 0 && !map)) {
    decoder_close(d);
    give_block(run.reserve, words);
    return run_error(run, VELK_ERROR_MEMORY, "out of memory for the image");
  }
  uint16_t range[2] = {0, 0};
  if (map && run.depth != -1) depth_map(run.depth, 0, 0, map.get());
  int ok = decode(run, name, format, d, header, words, map && run.depth != -1 ? map.get() : nullptr,
                  range);
  if (ok && header.deep && run.depth == 0) shallow_note(run, name, range[0], range[1]);
  if (ok && map && run.depth == -1) {
    depth_map(-1, range[0], range[1], map.get());
    const int again =
        rgbtiffOpenInput(name, "cannot read the image", "cannot open the image", nullptr);
    d = again >= 0 ? open_decoder(run, name, again, format, header) : nullptr;
    if (d == nullptr && run.message[0] == '\0')
      run_error(run, VELK_ERROR_INPUT, "%s: cannot open the image a second time", name);
    ok = d != nullptr && decode(run, name, format, d, header, words, map.get(), range);
  }
  if (!ok) {
    give_block(run.reserve, words);
    return 0;
  }
  if (header.alpha) premultiply(words, n);
  const placement at = place(header.orientation);
  if (at.mirrored)
    for (int i = 0; i < H; i++) std::reverse(words + size_t(i) * W, words + size_t(i + 1) * W);
  run.ori = header.orientation;
  stage_mark(run, "region grid");
  if (!adopt_pixels(run, words, W, H, nullptr, run.threads))
    return run_error(run, VELK_ERROR_MEMORY, "out of memory for the region grid");
  return 1;
}

}  // namespace

void depth_map(int32_t depth, uint16_t lo, uint16_t hi, uint8_t* map) {
  uint32_t from = 0, to = 65535;
  if (depth >= 9 && depth <= 16) {
    to = (1u << depth) - 1;
  } else if (depth == -1) {
    from = lo;
    to = hi;
  }
  for (uint32_t v = 0; v < 65536; v++) {
    if (v <= from || to == from)
      map[v] = 0;
    else if (v >= to)
      map[v] = 255;
    else  // (v - from) * 255 / (to - from), to the nearest, halves up
      map[v] = uint8_t(((v - from) * 510 + (to - from)) / (2 * (to - from)));
  }
}

void shallow_note(velk_run& run, const char* name, uint16_t lo, uint16_t hi) {
  const uint32_t a = classic_byte(lo), b = classic_byte(hi);
  if (uint32_t(hi - lo) < 256 || b - a > 16) return;
  run_warning(run,
              "%s: its 16-bit samples run from %u to %u, which read as 8 bits are only %u to "
              "%u of 0-255; -d range (or -d BITS, -d 12 for 12-bit data) reads them at full depth",
              name, unsigned(lo), unsigned(hi), unsigned(a), unsigned(b));
}

int readImage(velk_run& run, const char* name) {
  rgbtiffReport quiet;
  memset(&quiet, 0, sizeof quiet);
  // A file that cannot be opened is the classic reading's to report.
  int Wi = 0, H = 0;
  const int fd = name[0] != '\0' ? rgbtiffOpenInput(name, "", "", &quiet) : -1;
  if (fd < 0) return readBmRGB(run, name, Wi, H);
  unsigned char head[16];
  const ssize_t got = pread(fd, head, sizeof head, 0);
  const imageFormat format = sniff_format(head, got > 0 ? size_t(got) : 0);
  if (format == imageFormat::png || format == imageFormat::jpeg)
    return read_decoded(run, name, fd, format);
  close(fd);
  if (format == imageFormat::tiff || format == imageFormat::unknown)
    return readBmRGB(run, name, Wi, H);
  // What the classic reading prints for a file that is not a TIFF, with
  // the format named.
  run_print(run, "Error opening tiff file : %s\n", name);
  run_error(run, VELK_ERROR_INPUT,
            "%s: cannot open the image: it is %s; velk reads TIFF, PNG and JPEG images", name,
            format_words(format));
  run_print(run, "erreur readRGBtiffparam");
  return 0;
}

namespace {

// A signed marker image may hold what no seed can be: refused here, with
// the file named, rather than by the markers' own check, which knows no
// file.
int no_negative_marker(velk_run& run, const char* name, const int32_t* markers) {
  const size_t n = size_t(run.Wi) * size_t(run.H);
  for (size_t p = 0; p < n; p++)
    if (markers[p] < 0)
      return run_error(run, VELK_ERROR_MODELS,
                       "%s: marker (row %zu, column %zu) is negative (%d); seeds are 0 or more",
                       name, p / size_t(run.Wi), p % size_t(run.Wi), int(markers[p]));
  return 1;
}

}  // namespace

int readMarkers(velk_run& run, const char* name, int32_t* markers) {
  rgbtiffReport report = run_report(run);
  report.err = nullptr;  // the reason is printed once, by the caller
  const int fd = name[0] != '\0' ? rgbtiffOpenInput(name, "", "", &report) : -1;
  imageFormat format = imageFormat::unknown;
  if (fd >= 0) {
    unsigned char head[16];
    const ssize_t got = pread(fd, head, sizeof head, 0);
    format = sniff_format(head, got > 0 ? size_t(got) : 0);
  }
  if (format == imageFormat::png) {
    FILE* f = fdopen(fd, "rb");
    if (f == nullptr) {
      close(fd);
      return run_error(run, VELK_ERROR_MEMORY, "%s: out of memory to read the marker image", name);
    }
    char why[kWhySize] = "";
    if (!pngfile_markers(f, markers, uint32_t(run.Wi), uint32_t(run.H), why))
      return run_error(run, VELK_ERROR_MODELS, "%s: %s", name, why);
    return no_negative_marker(run, name, markers);
  }
  if (fd >= 0) close(fd);
  if (format == imageFormat::jpeg)
    // JPEG keeps the look of an image, not its values: seed 3 may come
    // back as 2, or as no seed.
    return run_error(run, VELK_ERROR_MODELS,
                     "%s: the marker image is a JPEG image, whose compression changes its values",
                     name);
  if (format != imageFormat::tiff && format != imageFormat::unknown)
    return run_error(run, VELK_ERROR_MODELS,
                     "%s: the marker image is %s; marker images are TIFF or PNG", name,
                     format_words(format));
  if (!readMarkertiff(name, markers, run.Wi, run.H, &report))
    return run_error(run, VELK_ERROR_MODELS, "%s", report.why);
  return no_negative_marker(run, name, markers);
}
