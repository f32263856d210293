// rgbtiff/classic.cc: the classic forms of the TIFF reading and writing,
// over the re-entrant ones, and ori, the one process-wide variable of the
// TIFF code. No run of velk uses them: they stay for their callers.
#include "rgbtiff/classic.h"

#include <stdio.h>
#include <string.h>

#include "rgbtiff/internal.h"

int32_t ori = 0;

namespace {

// The classic forms' report: the classic messages on stdout, reasons on
// stderr.
rgbtiffReport classic_report() {
  rgbtiffReport r;
  memset(&r, 0, sizeof r);
  r.out = stdout;
  r.err = stderr;
  return r;
}

}  // namespace

extern "C" int readRGBtiffallparam(const char* name, char** software, char** description,
                                   uint16_t* photometric, int* width, int* height) {
  rgbtiffReport report = classic_report();
  return readRGBtiffinfo(name, software, description, photometric, width, height, &ori, &report);
}

extern "C" int readRGBtiffparam(const char* name, int* width, int* height) {
  return readRGBtiffallparam(name, nullptr, nullptr, nullptr, width, height);
}

extern "C" int readRGBtiff(const char* name, uint32_t* raster) {
  rgbtiffReport report = classic_report();
  return read_raster(name, nullptr, raster, -1, -1, &report);
}

extern "C" int readRGBtiffsized(const char* name, uint32_t* raster, int width, int height) {
  rgbtiffReport report = classic_report();
  return readRGBtiffraster(name, raster, width, height, &report);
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
