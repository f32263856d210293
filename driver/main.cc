// driver/main.cc: one run segments one image: options, loading, models,
// merging, small regions, then the outputs that the settings ask for. The
// command line is the library's first client; only here does the process
// end. The exit status is 0 when every image was written, 255 for the
// union's model conflict, 1 at every other end.
#include <stdio.h>
#include <stdlib.h>

#include "driver/settings.h"
#include "include/velk.h"

namespace {

int finish(velk_run* run, int status) {
  velk_free(run);
  fflush(stdout);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (!lire_options(argc, argv)) return 1;
  velk_run* run = velk_create();
  if (run == nullptr) {
    fprintf(stderr, "velk: out of memory for the run\n");
    return 1;
  }
  // The classic messages on stdout, the reasons on stderr, the progress on
  // stderr when it is a terminal.
  velk_set_messages(run, stdout, stderr);
  velk_set_progress(run, stderr);
  velk_set(run, VELK_SORTIE, Sortie);
  velk_set(run, VELK_BORDER_COLOR, BorderColor);
  velk_set(run, VELK_PARTIAL_REGIONS, PartialRegions);
  velk_set(run, VELK_SHOW_MODELS, ShowModels);
  velk_set(run, VELK_NMODELS, NModels);
  if (velk_set_coarseness(run, Coarseness) != VELK_OK) return finish(run, 1);
  if (velk_load_tiff(run, inputfile) != VELK_OK) return finish(run, 1);
  if (markerfile[0] != '\0') {
    // The marker image stands for the model files: it sets the models'
    // number, and the run goes on as with -M and those files.
    if (velk_read_markers(run, markerfile) != VELK_OK) return finish(run, 1);
    velk_get(run, VELK_NMODELS, &NModels);
  } else if (NModels > 0 && velk_read_model_files(run, inputfile) != VELK_OK) {
    return finish(run, 1);
  }
  const int segmented = velk_segment(run);
  if (segmented == VELK_ERROR_CONFLICT) return finish(run, 255);
  if (segmented != VELK_OK) return finish(run, 1);
  // Each output is tried even when an earlier one failed.
  bool written = true;
  if (PartialRegions == 1 && NModels == 0) written &= velk_write_exports(run, nullptr) == VELK_OK;
  written &= velk_write_image(run, outputfile) == VELK_OK;
  if (PartialRegions == 1 && NModels > 0) written &= velk_write_exports(run, nullptr) == VELK_OK;
  if (labelfile[0] != '\0') written &= velk_write_labels(run, labelfile) == VELK_OK;
  if (regionfile[0] != '\0') written &= velk_write_regions(run, regionfile) == VELK_OK;
  if (adjacencyfile[0] != '\0') written &= velk_write_adjacency(run, adjacencyfile) == VELK_OK;
  return finish(run, written ? 0 : 1);
}
