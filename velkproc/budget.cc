// velkproc/budget.cc: the memory a run needs, estimated before it takes
// it: the peak of its stages per pixel, per column and per model, set
// against what the machine, a control group or an address-space limit
// leaves it. A run that would not fit is refused with the figures.
#include "velkproc/internal.h"

#include <stdio.h>
#include <unistd.h>

#include <sys/resource.h>

#include <algorithm>

namespace {

// The pass counts its couples in 32-bit counters: about two per pixel.
constexpr uint64_t kMaxPixels = uint64_t(1) << 30;

// The bytes a run holds at its peak for an image of w x h pixels, with the
// settings in force: the largest of what its stages hold at once. Every
// stage holds the records and the colours; the model arrays (model,
// seedIndex) and the rendering's snapshot of the forest (kept) live from
// the models' making to the end. Seeds, which the model files give, are
// counted when they are known (checked_seed_memory).
uint64_t peak_bytes(const velk_run& run, int w, int h) {
  const uint64_t n = uint64_t(w) * uint64_t(h);
  const bool models = run.NModels > 0;
  constexpr uint64_t kHeld = sizeof(regionC) + 4;        // records, colours
  const uint64_t model_arrays = models ? 4 + 4 + 8 : 0;  // model, seedIndex, kept
  // Loading: the raster and the library's strip buffer, at most 8 bytes a
  // pixel (a single strip of 16-bit RGBA), before the records exist.
  const uint64_t loading = 4 + 8;
  // Seeds: the per-pixel model numbers while the model arrays are made.
  const uint64_t seeding = models ? kHeld + 4 + 4 + 4 : 0;
  // Merging: two couples a pixel, a byte of contrast and a 4-byte position
  // each (the model arrays without their snapshot yet, and the pass's links
  // that hold them with the parents while it runs).
  const uint64_t merging = kHeld + 2 * 5 + (models ? 8 + 8 : 0);
  // Rendering: the raster, and the alpha sums of the average colours (a
  // root and a 64-bit total a pixel) or the random colours, which stay.
  const uint64_t colours = run.Sortie == 2 ? 4 + 8 : run.Sortie == 3 ? 4 : 0;
  const uint64_t rendering = kHeld + model_arrays + 4 + colours;
  // Exports: a group a pixel, and either the groups by root and the sizes
  // while they grow (a doubling array: up to three words a group while it
  // is copied) or the sizes and their ranking (key and number); with
  // models they come after the rendering, whose random colours stay.
  const uint64_t exporting =
      run.PartialRegions == 1 && run.NModels >= 0
          ? kHeld + model_arrays + 4 + 16 + (models && run.Sortie == 3 ? 4 : 0)
          : 0;
  // The label map, table and adjacency, when the caller says they will be
  // asked for (VELK_DATA_OUTPUTS): the map and the roots of its labels (a
  // region a pixel at most, three words each while their array grows), then
  // either the table's slots (one velk_region a region) or the adjacency's
  // runs of pixel pairs (two a pixel at most, one velk_adjacent each), which
  // are made one after the other.
  const uint64_t table = run.DataOutputs & VELK_OUTPUT_REGIONS ? sizeof(velk_region) : 0;
  const uint64_t adjacency =
      run.DataOutputs & VELK_OUTPUT_ADJACENCY ? 2 * sizeof(velk_adjacent) : 0;
  const uint64_t data =
      run.DataOutputs != 0 ? kHeld + model_arrays + 4 + 12 + std::max(table, adjacency) : 0;
  const uint64_t per_pixel = std::max({loading, seeding, merging, rendering, exporting, data});
  // Per column: the couple builder's scratch sums (five rows of three
  // 16-bit planes) and a scanline being written. Per model: its record,
  // counts and tables, about 40 bytes.
  const uint64_t per_column = 5 * 3 * 2 + 4;
  const uint64_t per_model = models ? 40 : 0;
  // Whatever the image: the program and its libraries (about 10 MiB of
  // address space), the TIFF library's buffers, and the huge-page rounding
  // and alignment of up to eight large arrays (4 MiB each).
  constexpr uint64_t kFixed = uint64_t(48) << 20;
  return kFixed + n * per_pixel + uint64_t(w) * per_column +
         uint64_t(run.NModels > 0 ? run.NModels : 0) * per_model;
}

int refuse_memory(velk_run& run, const char* name, int w, int h, uint64_t need, uint64_t have,
                  const char* what) {
  return run_error(run, VELK_ERROR_MEMORY,
                   "%s: an image of %d x %d pixels%s needs about %llu MiB; %llu MiB are "
                   "available to velk",
                   name, w, h, what, (unsigned long long)((need + (1 << 20) - 1) >> 20),
                   (unsigned long long)(have >> 20));
}

uint64_t limit_in_file(const char* path) {
  FILE* f = fopen(path, "r");
  if (f == nullptr) return UINT64_MAX;
  unsigned long long v = 0;
  int got = fscanf(f, "%llu", &v);  // "max" reads as no limit
  fclose(f);
  return got == 1 && v > 0 ? uint64_t(v) : UINT64_MAX;
}

// The memory the run may use: the machine's, or less when a control group
// or an address-space limit says so (a container would otherwise kill the
// run half way instead of refusing it).
uint64_t physical_memory() {
  uint64_t have = UINT64_MAX;
  long pages = sysconf(_SC_PHYS_PAGES);
  long page = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0) have = uint64_t(pages) * uint64_t(page);
  have = std::min(have, limit_in_file("/sys/fs/cgroup/memory.max"));
  have = std::min(have, limit_in_file("/sys/fs/cgroup/memory/memory.limit_in_bytes"));
  struct rlimit rl;
  if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    have = std::min(have, uint64_t(rl.rlim_cur));
  return have;
}

}  // namespace

int checked_pixel_count(velk_run& run, const char* name, int w, int h, uint64_t extra_per_pixel) {
  if (w < 0 || h < 0)
    return run_error(run, VELK_ERROR_INPUT,
                     "%s: the image declares a width or height over 2147483647 pixels", name);
  if (w == 0 || h == 0)
    return run_error(run, VELK_ERROR_INPUT, "%s: the image has no pixels (width %d, height %d)",
                     name, w, h);
  uint64_t pixels = uint64_t(w) * uint64_t(h);
  if (pixels > kMaxPixels)
    return run_error(run, VELK_ERROR_INPUT,
                     "%s: the image has %llu pixels; at most %llu can be segmented", name,
                     (unsigned long long)pixels, (unsigned long long)kMaxPixels);
  const uint64_t need = peak_bytes(run, w, h) + pixels * extra_per_pixel;
  const uint64_t have = physical_memory();
  if (need > have) return refuse_memory(run, name, w, h, need, have, "");
  return 1;
}

int checked_seed_memory(velk_run& run, uint64_t seeds) {
  // Each seed: its index and its mean, and for the seed search's index the
  // order, its inverse, at most 7 bytes of nodes and 8 of scratch while it
  // is arranged.
  const uint64_t need = peak_bytes(run, run.Wi, run.H) + seeds * (4 + 3 * 8 + 4 + 4 + 7 + 8);
  const uint64_t have = physical_memory();
  if (need <= have) return 1;
  char what[64];
  snprintf(what, sizeof what, " and %llu seeds", (unsigned long long)seeds);
  return refuse_memory(run, "the models", run.Wi, run.H, need, have, what);
}
