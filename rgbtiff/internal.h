// rgbtiff/internal.h: what the files of rgbtiff/ share and their callers
// do not see. Not installed, and no part of the C API.
#pragma once

#include <stdint.h>

#include "rgbtiff/rgbtiff.h"

// The reason of a failure: kept in the report, and printed when it has a
// stream for reasons.
void say_why(rgbtiffReport* report, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Forgets the report's last reason.
void clear_why(rgbtiffReport* report);

// readRGBtiffraster's reading, and with want_w negative the classic
// readRGBtiff's: the raster holds the file's size, whatever it is, since
// the caller sized it from a reading of the size just before.
// how may be null: the classic reading.
int read_raster(const char* name, const rgbtiffReading* how, uint32_t* raster, int want_w,
                int want_h, rgbtiffReport* report);
