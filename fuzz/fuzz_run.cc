// fuzz/fuzz_run.cc: a whole run on a small arbitrary image, as the driver
// makes it: loading, models, merging, the sweep and the outputs the
// settings ask for, written into the scratch directory.
//
// Input: two header bytes, then the image file.
//   byte 0: bits 0-1 Sortie, bit 2 BorderColor, bit 3 PartialRegions,
//           bits 4-5 NModels (0-3), bit 6 ShowModels
//   byte 1: picks the pixels the generated model files list
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "fuzz/fuzz_support.h"

namespace {

// Every stage is linear or close to it; tiny images keep the runs fast and
// the exports (up to 26 images per run) cheap.
constexpr uint64_t kMaxPixels = 64 * 64;

// Model files always well formed: the model reader itself is the other
// target's business, here the models only steer the merging and outputs.
// Between 0 and 5 pixels per model, spread by the seed byte; models may
// share pixels, and a later model then takes them.
bool write_models(int nmodels, uint8_t seed, int Wi, int H) {
  for (int k = 1; k <= nmodels; k++) {
    std::string path = std::string("in.tif_modele") + std::to_string(k) + ".txt";
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    int count = (seed + 5 * k) % 6;
    for (int t = 0; t < count; t++) {
      int row = (seed * 31 + k * 17 + t * 7) % H;
      int col = (seed * 13 + k * 11 + t * 5 + (seed >> 4) * t) % Wi;
      fprintf(f, "%d\t%d\n", row, col);
    }
    fprintf(f, "-1\t-1\n");
    if (fclose(f) != 0) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::absolute_arguments(argc, argv);
  fuzz::init(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  fuzz::fresh_run();
  const uint8_t flags = data[0], seed = data[1];
  Sortie = flags & 3;
  BorderColor = (flags >> 2) & 1;
  PartialRegions = (flags >> 3) & 1;
  NModels = (flags >> 4) & 3;
  ShowModels = (flags >> 6) & 1;
  ModelSize = 1;
  snprintf(inputfile, sizeof inputfile, "in.tif");
  snprintf(outputfile, sizeof outputfile, "out.tif");
  if (!fuzz::write_file(inputfile, data + 2, size - 2)) abort();

  int w = 0, h = 0;
  if (!readRGBtiffparam(inputfile, &w, &h)) return 0;
  if (w <= 0 || h <= 0 || uint64_t(w) * uint64_t(h) > kMaxPixels) return 0;

  regionGrid grid;
  int Wi = 0, H = 0;
  if (!readBmRGB(inputfile, grid, Wi, H)) return 0;
  if (!write_models(NModels, seed, Wi, H)) abort();
  int32_t* nummod = nullptr;
  int ok = readModeles(inputfile, nummod, Wi, H);
  if (ok) ok = claqueModeles(grid, nummod, Wi, H);
  free(nummod);
  if (ok && PSIS(grid, Wi, H)) {
    eliminer_petites_regions(grid, Wi, H);
    if (PartialRegions == 1 && NModels == 0) sauveParts(grid, Wi, H);
    int written = NModels <= 0 ? sauveRGBimage(outputfile, grid, Wi, H)
                               : sauveRGBimageModels(outputfile, grid, Wi, H);
    if (written) fuzz::check_written(outputfile, Wi, H);
    if (PartialRegions == 1 && NModels > 0) sauvePartsModels(grid, Wi, H);
  }
  free_grid(grid);
  return 0;
}
