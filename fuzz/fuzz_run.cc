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
  const int32_t Sortie = flags & 3, BorderColor = (flags >> 2) & 1,
                PartialRegions = (flags >> 3) & 1, NModels = (flags >> 4) & 3,
                ShowModels = (flags >> 6) & 1;
  const char* inputfile = "in.tif";
  const char* outputfile = "out.tif";
  if (!fuzz::write_file(inputfile, data + 2, size - 2)) abort();

  int w = 0, h = 0;
  if (!readRGBtiffparam(inputfile, &w, &h)) return 0;
  if (w <= 0 || h <= 0 || uint64_t(w) * uint64_t(h) > kMaxPixels) return 0;

  // The command line's run, through the library's public calls.
  velk_run* run = velk_create();
  if (run == nullptr) abort();
  velk_set(run, VELK_SORTIE, Sortie);
  velk_set(run, VELK_BORDER_COLOR, BorderColor);
  velk_set(run, VELK_PARTIAL_REGIONS, PartialRegions);
  velk_set(run, VELK_SHOW_MODELS, ShowModels);
  velk_set(run, VELK_NMODELS, NModels);
  int Wi = 0, H = 0;
  int ok = velk_load_tiff(run, inputfile) == VELK_OK && velk_size(run, &Wi, &H) == VELK_OK;
  if (ok && !write_models(NModels, seed, Wi, H)) abort();
  if (ok && NModels > 0) ok = velk_read_model_files(run, inputfile) == VELK_OK;
  if (ok && velk_segment(run) == VELK_OK) {
    if (PartialRegions == 1 && NModels == 0) velk_write_exports(run, nullptr);
    if (velk_write_image(run, outputfile) == VELK_OK) fuzz::check_written(outputfile, Wi, H);
    if (PartialRegions == 1 && NModels > 0) velk_write_exports(run, nullptr);
  }
  velk_free(run);
  return 0;
}