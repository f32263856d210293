// driver/main.cc: one run segments one image: options, loading, models,
// merging, small regions, then the outputs that the settings ask for. The
// exit status is 0 when every image was written, 1 at every other end.
#include <stdio.h>
#include <stdlib.h>

#include "driver/settings.h"
#include "velkproc/velkproc.h"

int main(int argc, char** argv) {
  if (!lire_options(argc, argv)) return 1;
  stage_mark("loading");
  regionGrid grid;
  int Wi = 0, H = 0;
  if (!readBmRGB(inputfile, grid, Wi, H)) return 1;
  // Without models every pixel's model record is its own and mirrors its
  // root, which the grid already holds: the model stages would only number
  // the pixels and change nothing, so they run only when models are asked.
  if (NModels > 0) {
    int32_t* nummod = nullptr;
    int ok = readModeles(inputfile, nummod, Wi, H);
    if (ok) ok = claqueModeles(grid, nummod, Wi, H);
    free(nummod);  // the model records hold all that later stages need
    if (!ok) {
      free_grid(grid);
      return 1;
    }
  }
  if (!PSIS(grid, Wi, H)) {
    free_grid(grid);
    return 1;
  }
  stage_mark("small regions");
  eliminer_petites_regions(grid, Wi, H);
  int written = 1;
  if (PartialRegions == 1 && NModels == 0) written &= sauveParts(grid, Wi, H);
  if (NModels <= 0)
    written &= sauveRGBimage(outputfile, grid, Wi, H);
  else
    written &= sauveRGBimageModels(outputfile, grid, Wi, H);
  if (PartialRegions == 1 && NModels > 0) written &= sauvePartsModels(grid, Wi, H);
  stage_mark("releasing");
  free_grid(grid);
  stage_mark("end");
  fflush(stdout);
  return written ? 0 : 1;
}
