// bench/floor/floor_tiff.cc: floor (a), the image files of a -S 2 run alone:
// the input read with libtiff's RGBA reader into a raster, and one image of
// the same size written back uncompressed with 4 samples, as velk writes it.
//
//   floor_tiff IN.tif OUT.tif REPS
//
// The raster is allocated and touched before the clock starts: the first
// touch of velk's memory is floor (c). OUT.tif is removed after each write.
#include <stdint.h>
#include <string.h>
#include <tiffio.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "bench/floor/floor.h"

namespace {

bool read_image(const char* name, uint32_t* raster, uint32_t w, uint32_t h) {
  TIFF* tif = TIFFOpen(name, "r");
  if (tif == nullptr) return false;
  bool ok = TIFFReadRGBAImage(tif, w, h, raster, 0) != 0;
  TIFFClose(tif);
  return ok;
}

// Top image row first, from the raster's bottom-first rows, as velk does.
bool write_image(const char* name, uint32_t* raster, uint32_t w, uint32_t h) {
  TIFF* tif = TIFFOpen(name, "w");
  if (tif == nullptr) return false;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  bool ok = true;
  for (uint32_t r = 0; ok && r < h; r++)
    ok = TIFFWriteScanline(tif, raster + size_t(h - 1 - r) * w, r, 0) >= 0;
  ok = ok && TIFFFlush(tif);
  TIFFClose(tif);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: floor_tiff IN.tif OUT.tif REPS\n");
    return 2;
  }
  const char* in = argv[1];
  const char* out = argv[2];
  const long reps = floor_count_arg(argv[3], "REPS");
  uint32_t w = 0, h = 0;
  TIFF* tif = TIFFOpen(in, "r");
  if (tif == nullptr) return 1;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFClose(tif);
  const size_t pixels = size_t(w) * h;
  std::unique_ptr<uint32_t[]> raster(new (std::nothrow) uint32_t[pixels]);
  if (pixels == 0 || raster == nullptr) return 1;
  memset(raster.get(), 0, pixels * sizeof(uint32_t));
  FloorBest read, write;
  for (long r = 0; r < reps; r++) {
    double t0 = floor_now();
    if (!read_image(in, raster.get(), w, h)) return 1;
    double t1 = floor_now();
    if (!write_image(out, raster.get(), w, h)) return 1;
    double t2 = floor_now();
    unlink(out);
    read.add(t1 - t0);
    write.add(t2 - t1);
  }
  floor_report("tiff_read", read.seconds);
  floor_report("tiff_write", write.seconds);
  return 0;
}
