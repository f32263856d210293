// rgbtiff/rgbtiff.h: the program's only contact with TIFF files. Reads the
// size and the RGBA raster of a TIFF file and writes an RGBA raster as a TIFF
// file. Every form takes the orientation as an argument and touches no
// process-wide state, so separate runs may use them at once (the classic
// forms, which keep it in ori, are in rgbtiff/classic.h).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// Where the re-entrant forms say what happened. out receives the classic
// messages ("Error opening tiff file : NAME\n", "Image in file NAME not
// RGB\n"), err the reasons as lines "velk: ...\n" and libtiff's own
// diagnostics; either may be null for silence. why always keeps the last
// reason, without the "velk: " prefix and line break ("" when none).
// temporary, when set, is told of each temporary file a writer makes: with
// in_flight 1 once the file exists, with 0 once it is renamed or removed
// (both calls made with SIGINT, SIGTERM and SIGHUP blocked in the calling
// thread), so that a process ending on a signal can remove what is left.
typedef struct rgbtiffReport {
  FILE* out;
  FILE* err;
  char why[512];
  void (*temporary)(void* user, const char* path, int in_flight);
  void* temporary_user;
} rgbtiffReport;

// Opens an input for reading, as every reader here does: only a regular
// file (or a link to one); anything else is refused before it is opened.
// Returns the descriptor, which the caller closes, or -1 with the reason in
// report: "NAME: CANNOT_READ: it is a directory, not a regular file" or
// "NAME: CANNOT_OPEN: " and the system's reason.
int rgbtiffOpenInput(const char* name, const char* cannot_read, const char* cannot_open,
                     rgbtiffReport* report);

// How a TIFF is read beyond the classic reading; a null pointer, or every
// field 0, is the classic reading.
typedef struct rgbtiffReading {
  // 65536 bytes: the 8-bit value of each 16-bit sample (alpha included),
  // in place of libtiff's rounding, (v + 128) / 257. Null: libtiff's.
  const uint8_t* depth_map;
  // 1: greyscale, palette, CMYK, YCbCr and CIE Lab images too, through
  // libtiff's RGBA conversion (grey as R = G = B); 0: RGB only.
  int colour_spaces;
  int page;    // the directory read, 0 the first
  int strict;  // 1: an image of which any strip or tile fails to decode is refused
  // The raster's bands of whole strips or tiles may be decoded apart, each
  // through its own handle on the file, when parts is set and threads is
  // above 1: parts(runner, count, band, bands) must call band(bands, k)
  // once for every k in [0, count), on any threads, and return when all
  // are done; count is at most a few times threads. The raster is the one
  // the one-thread reading makes, diagnostics included, except that where
  // no strip or tile decodes its words are 0 instead of the caller's.
  int threads;
  void (*parts)(void* runner, int64_t count, void (*band)(void* bands, int64_t k), void* bands);
  void* runner;
} rgbtiffReading;

// readRGBtiffinfo for the page that how names, and the number of pages
// (directories) in *pages when pages is not null (0 when they cannot be
// counted). Refuses, with a reason, a page the file does not have.
int rgbtiffReadInfo(const char* name, const rgbtiffReading* how, uint16_t* photometric, int* width,
                    int* height, int32_t* orientation, int* pages, rgbtiffReport* report);
// readRGBtiffraster as how says: the page, the colour spaces, the depth,
// and with strict, 0 (the reason naming how many strips or tiles failed)
// when any part fails to decode.
int rgbtiffReadRaster(const char* name, const rgbtiffReading* how, uint32_t* raster, int width,
                      int height, rgbtiffReport* report);
// The smallest and the largest colour sample (extra samples such as alpha
// aside) of the page how names of an image of 16-bit integer samples, over
// the strips or tiles that decode; on threads in bands as how allows (the
// same span). Returns 1 with *lo and *hi set; 0 when the samples are not
// 16-bit integers or none decodes (no reason is given).
int rgbtiffSampleRange(const char* name, const rgbtiffReading* how, uint16_t* lo, uint16_t* hi);

// Opens the file, reads its size, photometric interpretation, Orientation
// (into *orientation when the tag is present; left alone otherwise),
// description and software. Returns 1 when the image is RGB, its
// compression is one the library decodes, and libtiff's RGBA reading can
// start on it; 0 otherwise. Only a regular file (or a link to one) is
// opened: anything else is refused at once, as a file that cannot be
// opened. On 0 the outputs hold what could be read. software and
// description receive copies that the caller owns and releases with
// free(); any of the pointers but width and height may be null.
int readRGBtiffinfo(const char* name, char** software, char** description, uint16_t* photometric,
                    int* width, int* height, int32_t* orientation, rgbtiffReport* report);

// Reads the whole image into the caller's raster of width x height words
// (bottom image row first, RGBA packed red in the low byte). Refuses (returns
// 0) when the file cannot be opened, is not RGB, or its size is not width x
// height, so a file that changed since its size was read never overruns the
// raster; and when the RGBA reading cannot start or not one strip or tile
// of the image decodes (the reason in report). The parts of a damaged image
// that do not decode hold what the library leaves there: the caller's
// words, or a copy of the last part it decoded.
int readRGBtiffraster(const char* name, uint32_t* raster, int width, int height,
                      rgbtiffReport* report);

// An image being written, a scanline at a time, to a temporary file beside
// the target that is renamed over it only once complete: a failure never
// leaves a truncated file or destroys an earlier one. The target is the
// file a symbolic link names (created when it does not exist yet); a file
// replaced keeps its mode. A pipe or socket gets the finished file's bytes
// copied into it at the commit (the file is staged, unnamed, in $TMPDIR or
// /tmp); another device (/dev/null) is written in place.
typedef struct rgbtiffWriter rgbtiffWriter;

// Starts an uncompressed 8-bit, 4-sample RGB TIFF of width x height with the
// given Orientation (0: no tag). Returns null when the file cannot be
// created (the reason in report): an empty name, a link loop, an existing
// file that the caller may not write, a pipe without a reader. The writer
// is released by exactly one of rgbtiffCommit and rgbtiffAbandon, and
// keeps report until then.
rgbtiffWriter* rgbtiffOpen(const char* name, const char* software, const char* description,
                           int16_t photometric, int width, int height, int32_t orientation,
                           rgbtiffReport* report);
// Makes the image rgbtiffOpen started Deflate- (scheme 1) or ZSTD- (2)
// compressed, before its first scanline; scheme 0 leaves it as it is.
// Returns 0 with the reason in report when the library cannot (the writer
// must then be abandoned). The decoded samples are those of the
// uncompressed file.
int rgbtiffCompress(rgbtiffWriter* w, int scheme);
// Starts a one-channel Deflate TIFF of width x height labels: 16-bit
// unsigned samples (bits 16) or 32-bit signed ones (bits 32), rows from the
// top, with the given Orientation (0: no tag). Released as rgbtiffOpen's.
rgbtiffWriter* rgbtiffOpenLabels(const char* name, int bits, int width, int height,
                                 int32_t orientation, rgbtiffReport* report);
// Appends the next scanline of a label image: width labels, each of which
// must fit the file's samples. Returns 0 as rgbtiffWriteRow does.
int rgbtiffWriteLabelRow(rgbtiffWriter* w, const int32_t* labels);
// A label image's strips compressed apart from its writer, so that several
// can be compressed at once, on other threads, then appended in order.
typedef struct rgbtiffStrips rgbtiffStrips;
// The rows of each strip of a label image (the last strip may have fewer).
uint32_t rgbtiffLabelStripRows(const rgbtiffWriter* w);
// The strips of rows rows of a label image from first_row on, labels
// holding them (rows * width labels), compressed as rgbtiffWriteLabelRow
// would: first_row begins a strip, and first_row + rows ends one or the
// image. w is only read, so calls on other threads may overlap as long as
// none of the calls that write w does. Returns null when memory runs out
// or the rows are not such; the caller owns the result, which goes to
// rgbtiffWriteStrips or rgbtiffFreeStrips.
rgbtiffStrips* rgbtiffPackLabelRows(const rgbtiffWriter* w, const int32_t* labels, int first_row,
                                    int rows);
// Appends strips packed for w, whose first row must be the next, and
// releases them (null, as a failed rgbtiffPackLabelRows gives, fails the
// image). A writer takes its rows all through one of this and
// rgbtiffWriteLabelRow. Returns 0 as rgbtiffWriteRow does.
int rgbtiffWriteStrips(rgbtiffWriter* w, rgbtiffStrips* strips);
void rgbtiffFreeStrips(rgbtiffStrips* strips);
// Appends the next scanline (width words, RGBA red in the low byte). Returns 0
// when it could not be written; the writer must then be abandoned.
int rgbtiffWriteRow(rgbtiffWriter* w, const uint32_t* words);
// Appends the next rows scanlines, rows * width words one after the other,
// in one write to the file: the bytes are those of as many rgbtiffWriteRow
// calls, without the copy through the writer's buffer. A writer takes its
// scanlines all through one of the two. Returns 0 as rgbtiffWriteRow does.
int rgbtiffWriteRows(rgbtiffWriter* w, const uint32_t* words, int rows);
// Completes the file after its last scanline and releases the writer.
// Returns 1 when the target now holds the whole image, 0 when nothing was
// written (the target is as it was).
int rgbtiffCommit(rgbtiffWriter* w);
// Releases the writer and removes what it wrote; the target is as it was.
// The TIFF library is given nothing more to write.
void rgbtiffAbandon(rgbtiffWriter* w);

// Reads a marker image into markers (width x height values, rows as stored,
// from the first): one integer sample of 8, 16 or 32 bits per pixel, signed
// or unsigned (velk's own label maps are 16-bit unsigned or 32-bit signed),
// of exactly width x height pixels, with no Orientation other than 1.
// Returns 0 with the reason in report when the file cannot be read, is not
// such an image, or holds an unsigned value above 2147483647; negative
// values are read as they are.
int readMarkertiff(const char* name, int32_t* markers, int width, int height,
                   rgbtiffReport* report);

#ifdef __cplusplus
}
#endif
