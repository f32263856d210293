// fuzz/fuzz_models.cc: arbitrary text as model files against a small fixed
// image, through model setup, the merging pass, the sweep and the marked
// image (and, on request, the per-model export).
//
// Input: one flag byte, then the model files separated by '|':
//   bits 0-1 Sortie, bit 2 BorderColor, bit 3 PartialRegions,
//   bit 4 one model more than there are files (its file is missing),
//   bits 5-7 the image size (0: 7 x 5; the others thin or tiny shapes,
//   where markers and borders clip on every side).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tests/support/stages.h"

namespace {

struct Size {
  int Wi, H;
};
constexpr Size kSizes[8] = {{7, 5}, {1, 1}, {1, 6}, {6, 1}, {2, 2}, {13, 9}, {3, 4}, {5, 7}};
constexpr int kMaxModels = 3;
constexpr char kSeparator = '|';

// Two colour halves with a gradient, a bright speck and some translucent
// pixels: enough that regions both merge and stay apart.
// Smaller images are the bottom-left corner of the largest one.
std::vector<uint32_t> make_image(int Wi, int H) {
  std::vector<uint32_t> px(size_t(Wi) * H);
  for (int i = 0; i < H; i++) {
    for (int j = 0; j < Wi; j++) {
      uint32_t r = j < 3 ? 40 + 6 * i : 200 - 5 * j;
      uint32_t g = j < 3 ? 120 : 30 + 20 * i;
      uint32_t b = (i * 37 + j * 11) % 64 + (j < 3 ? 0 : 150);
      uint32_t a = (i + j) % 5 == 0 ? 128 : 255;
      px[i * Wi + j] = (i == 2 && j == 5) ? 0xffffffffu : r | g << 8 | b << 16 | a << 24;
    }
  }
  return px;
}

// What the model reader does with a file, record by record, but only
// answering whether it would reach one of the two records that stop the
// process on purpose (-1 with anything but -1, or anything with -1). The
// reader stops at the first record it refuses, so records after that are
// harmless.
bool reaches_stop(const char* path, int Wi, int H) {
  FILE* f = fopen(path, "r");
  if (f == nullptr) return false;
  bool stop = false;
  for (;;) {
    int cx = 0, cy = 0;
    if (fscanf(f, "%d\t%d\n", &cx, &cy) != 2) break;
    if (cx == -1 || cy == -1) {
      stop = cx != cy;
      break;
    }
    if (cx < 0 || cx >= H || cy < 0 || cy >= Wi) break;
  }
  fclose(f);
  return stop;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::absolute_arguments(argc, argv);
  fuzz::init(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fuzz::fresh_run();
  const uint8_t flags = data[0];
  const int Wi = kSizes[flags >> 5].Wi, H = kSizes[flags >> 5].H;
  velk_run grid;
  grid.out = grid.err = nullptr;
  grid.Sortie = flags & 3;
  grid.BorderColor = (flags >> 2) & 1;
  grid.PartialRegions = (flags >> 3) & 1;
  grid.ShowModels = 1;

  std::vector<std::string> files(1);
  for (size_t p = 1; p < size; p++) {
    if (data[p] != uint8_t(kSeparator)) {
      files.back().push_back(char(data[p]));
    } else if (files.size() == kMaxModels) {
      break;
    } else {
      files.emplace_back();
    }
  }
  int nfiles = int(files.size());
  grid.NModels = nfiles + ((flags >> 4) & 1);
  for (int k = 1; k <= kMaxModels + 1; k++) {
    std::string path = std::string("in.tif_modele") + std::to_string(k) + ".txt";
    if (k > nfiles) {
      unlink(path.c_str());
      continue;
    }
    const std::string& text = files[k - 1];
    if (!fuzz::write_file(path, reinterpret_cast<const uint8_t*>(text.data()), text.size()))
      abort();
    if (reaches_stop(path.c_str(), Wi, H)) return 0;
  }

  const std::vector<uint32_t> image = make_image(Wi, H);
  if (!make_grid(grid, image.data(), Wi, H)) abort();
  std::vector<int32_t> nummod(size_t(Wi) * H + 1, 0);
  int ok = readModeles(grid, "in.tif", nummod.data(), Wi, H);
  if (ok) {
    number_model_less(nummod.data(), Wi, H);
    ok = claqueModeles(grid, nummod.data(), Wi, H);
  }
  if (ok && PSIS(grid, Wi, H)) {
    eliminer_petites_regions(grid, Wi, H);
    if (write_segmentation(grid, "out.tif")) fuzz::check_written("out.tif", Wi, H);
    if (grid.PartialRegions == 1) sauvePartsModels(grid, Wi, H);
  }
  free_grid(grid);
  return 0;
}
