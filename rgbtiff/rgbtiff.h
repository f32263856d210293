// rgbtiff/rgbtiff.h: the program's only contact with image files. Reads the
// size and the RGBA raster of a TIFF file, writes an RGBA raster as a TIFF
// file, and keeps the orientation of the last image whose size was read.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Orientation tag (1..8) of the last image whose size was read; 0 until an
// image with the tag is read, and kept when a later image lacks it.
extern int32_t ori;

// Opens the file, reads its size, photometric interpretation, Orientation
// (into ori), description and software. Returns 1 when the image is RGB and
// libtiff's RGBA reading can convert it, 0 otherwise. On 0 the outputs hold
// what could be read; "Error opening tiff file : %s\n" is printed on stdout
// when the file cannot be opened. software and description receive copies
// that the caller owns and releases with free(); either may be null.
int readRGBtiffallparam(const char* name, char** software, char** description,
                        uint16_t* photometric, int* width, int* height);

// readRGBtiffallparam with software, description and photometric dropped.
int readRGBtiffparam(const char* name, int* width, int* height);

// Reads the whole image into the caller's raster of width x height words
// (bottom image row first, RGBA packed red in the low byte). Returns 0 when
// the file cannot be opened or is not RGB ("Image in file %s not RGB\n").
// Parts of the image libtiff cannot convert keep the caller's values.
// The raster must hold the width and height that readRGBtiffparam gave.
int readRGBtiff(const char* name, uint32_t* raster);

// Same, but refuses (returns 0) when the file's size is not width x height,
// so a file that changed between the two reads never overruns the raster.
int readRGBtiffsized(const char* name, uint32_t* raster, int width, int height);

// Writes the raster (row 0 first) as an uncompressed 8-bit, 4-sample RGB
// TIFF. The image is written to a temporary file beside the target and
// renamed over it only once complete, so a failure never leaves a truncated
// file or destroys an earlier one. Returns 1 when the file is complete, 0
// when nothing was written (library diagnostics on stderr).
int saveRGBtiff(const char* name, const char* software, const char* description,
                const uint32_t* raster, int16_t photometric, int width, int height);

// saveRGBtiff for an image whose rows are made as they are written: row(ctx,
// r, words) fills the width words of scanline r (r = 0 first) and returns 1,
// or 0 to abandon the file. No raster of the whole image is needed.
int saveRGBtiffrows(const char* name, const char* software, const char* description,
                    int (*row)(void* ctx, int r, uint32_t* words), void* ctx,
                    int16_t photometric, int width, int height);

#ifdef __cplusplus
}
#endif
