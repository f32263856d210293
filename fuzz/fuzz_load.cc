// fuzz/fuzz_load.cc: arbitrary bytes as the input image, through the real
// loading path (the file opened for its size, then for its raster) into a
// region grid, which must then hold one fresh region per pixel.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "fuzz/fuzz_support.h"

namespace {

// Larger images only cost time and memory here, and images this size
// already need a few strips or tiles. Sizes beyond what the loader accepts
// at all still go through, so that its refusal before any allocation is
// fuzzed too.
constexpr uint64_t kMaxPixels = uint64_t(1) << 20;
constexpr uint64_t kLoaderMaxPixels = uint64_t(1) << 30;

std::string& input_path() {
  static std::string path;
  return path;
}

void check_fresh_grid(const velk_run& g, int Wi, int H) {
  if (g.Wi != Wi || g.H != H || g.rec == nullptr || g.pix == nullptr) abort();
  const size_t n = size_t(Wi) * size_t(H);
  for (size_t p = 0; p < n; p++) {
    const regionC& r = g.rec[p];
    const uint32_t w = g.pix[p];
    if (r.parent != p || r.size != 1 || r.sumR != (w & 0xff) || r.sumG != ((w >> 8) & 0xff) ||
        r.sumB != ((w >> 16) & 0xff))
      abort();
  }
}

// libtiff is not built with the sanitizers, so its writes into the raster go
// unchecked. Reading into a raster with guard words on both sides catches a
// conversion that writes outside the width x height words it was given.
constexpr size_t kGuardWords = 4096;
constexpr uint32_t kGuard = 0x5a17c3e9u;

void check_raster_bounds(const char* path, int w, int h) {
  const size_t n = size_t(w) * size_t(h);
  std::vector<uint32_t> raster(n + 2 * kGuardWords, kGuard);
  if (!readRGBtiffsized(path, raster.data() + kGuardWords, w, h)) return;
  for (size_t k = 0; k < kGuardWords; k++) {
    if (raster[k] != kGuard || raster[kGuardWords + n + k] != kGuard) {
      fprintf(stderr, "fuzz: the %d x %d raster was written outside its bounds\n", w, h);
      abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::init(false);
  input_path() = fuzz::scratch_file("in.tif");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::fresh_run();
  const char* path = input_path().c_str();
  if (!fuzz::write_file(input_path(), data, size)) abort();

  // The full header read, with the texts the loader throws away.
  char* software = nullptr;
  char* description = nullptr;
  uint16_t photometric = 0;
  int w = 0, h = 0;
  int rgb = readRGBtiffallparam(path, &software, &description, &photometric, &w, &h);
  free(software);
  free(description);
  if (rgb && w > 0 && h > 0) {
    const uint64_t pixels = uint64_t(w) * uint64_t(h);
    if (pixels > kMaxPixels && pixels <= kLoaderMaxPixels) return 0;
    if (pixels <= kMaxPixels) check_raster_bounds(path, w, h);
  }

  velk_run grid;
  grid.out = grid.err = nullptr;
  int Wi = -7, H = -7;
  if (readBmRGB(grid, path, Wi, H)) {
    check_fresh_grid(grid, Wi, H);
    free_grid(grid);
  } else if (grid.rec != nullptr || grid.pix != nullptr) {
    abort();  // a failed load must keep no grid
  }
  return 0;
}
