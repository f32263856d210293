// rgbtiff/classic.h: the classic forms of the TIFF reading and writing.
// They print on stdout and stderr and keep the orientation of the last
// image whose size was read in ori, a process-wide variable: no run uses
// them, and the shipped library does not carry them (they are built apart,
// for the callers that still name them).
#pragma once

#include <stdint.h>

#include "rgbtiff/rgbtiff.h"

#ifdef __cplusplus
extern "C" {
#endif

// Orientation tag (1..8) of the last image whose size was read by the
// classic operations; 0 until an image with the tag is read, and kept when a
// later image lacks it. The re-entrant forms neither read nor write it.
extern int32_t ori;

// The classic forms: messages on stdout and stderr, orientation in ori.
int readRGBtiffallparam(const char* name, char** software, char** description,
                        uint16_t* photometric, int* width, int* height);
int readRGBtiffparam(const char* name, int* width, int* height);
// Reads into a raster of the size readRGBtiffparam gave.
int readRGBtiff(const char* name, uint32_t* raster);
// readRGBtiffraster with the classic messages.
int readRGBtiffsized(const char* name, uint32_t* raster, int width, int height);

// Writes the raster (row 0 first) with the classic messages and ori's
// Orientation. Returns 1 when the file is complete, 0 when nothing was
// written.
int saveRGBtiff(const char* name, const char* software, const char* description,
                const uint32_t* raster, int16_t photometric, int width, int height);

#ifdef __cplusplus
}
#endif
