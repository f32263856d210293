// velkproc/grid.cc: the region records, the grid that holds one per pixel,
// and the union-find over them. Records never move once loaded: parents and
// model seeds keep their indices.
#include "velkproc/internal.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>

#include <new>

void velk_assert_fail(const char* function, const char* condition) {
  fflush(stdout);
  fprintf(stderr, "velk: velkproc: %s: Assertion `%s' failed.\n", function, condition);
  fflush(stderr);
  abort();
}

char* itoa(int value, char (&buf)[12]) {
  snprintf(buf, sizeof buf, "%d", value);
  return buf;
}

int run_error(velk_run& run, int status, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vsnprintf(run.message, sizeof run.message, format, ap);
  va_end(ap);
  run.status = status;
  if (run.err != nullptr) fprintf(run.err, "velk: %s\n", run.message);
  return 0;
}

void run_note(velk_run& run, int status, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vsnprintf(run.message, sizeof run.message, format, ap);
  va_end(ap);
  run.status = status;
}

void run_print(velk_run& run, const char* format, ...) {
  if (run.out == nullptr) return;
  va_list ap;
  va_start(ap, format);
  vfprintf(run.out, format, ap);
  va_end(ap);
}

rgbtiffReport run_report(const velk_run& run) {
  rgbtiffReport r;
  r.out = run.out;
  r.err = run.err;
  r.why[0] = '\0';
  return r;
}

int run_failed_file(velk_run& run, int status, const rgbtiffReport& report) {
  snprintf(run.message, sizeof run.message, "%s", report.why);
  run.status = status;
  return 0;
}

void velkRandom::seed(uint32_t s) {
  // The generator's state as glibc's srandom lays it out: a minimal-standard
  // sequence for the first 31 words (Schrage's form, no overflow), the first
  // three repeated, then 310 draws thrown away before the first result.
  int32_t word = int32_t(s == 0 ? 1 : s);
  r[0] = uint32_t(word);
  for (int k = 1; k < 31; k++) {
    const int32_t hi = word / 127773, lo = word % 127773;
    word = 16807 * lo - 2836 * hi;
    if (word < 0) word += 2147483647;
    r[k] = uint32_t(word);
  }
  for (int k = 31; k < 34; k++) r[k] = r[k - 31];
  i = 0;
  for (int k = 0; k < 310; k++) next();
}

namespace {

// Bytes the whole run holds at its peak for each pixel: the records, the
// colours, the couples' keys and positions, and the raster being loaded or
// written, with room for the model arrays.
constexpr uint64_t kPeakBytesPerPixel = sizeof(regionC) + 4 + 5 * 2 + 4 + 8;
// The pass counts its couples in 32-bit counters: about two per pixel.
constexpr uint64_t kMaxPixels = uint64_t(1) << 30;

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

// Refuses, before anything large is allocated, an image that could not be
// held: no pixels, more than the counters can count, or more memory than
// the machine has.
}  // namespace

int checked_pixel_count(velk_run& run, const char* name, int w, int h,
                        uint64_t extra_per_pixel) {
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
  uint64_t need = pixels * (kPeakBytesPerPixel + extra_per_pixel);
  uint64_t have = physical_memory();
  if (need > have)
    return run_error(run, VELK_ERROR_MEMORY,
                     "%s: an image of %d x %d pixels needs about %llu MiB; %llu MiB are "
                     "available to velk",
                     name, w, h, (unsigned long long)(need >> 20),
                     (unsigned long long)(have >> 20));
  return 1;
}

void* big_alloc(size_t bytes) {
  constexpr size_t kHuge = size_t(2) << 20;
  if (bytes < 2 * kHuge) return malloc(bytes > 0 ? bytes : 1);
  // The merging pass reaches records all over the image in contrast order:
  // huge pages keep those reaches from missing the TLB as well as the cache.
  void* p = nullptr;
  size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
  if (posix_memalign(&p, kHuge, rounded) != 0) return nullptr;
  madvise(p, rounded, MADV_HUGEPAGE);
  return p;
}

int adopt_pixels(regionGrid& grid, uint32_t* pixels, int w, int h) {
  free_grid(grid);
  size_t n = size_t(w) * size_t(h);
  grid.pix = pixels;
  grid.rec = static_cast<regionC*>(big_alloc(n * sizeof(regionC)));
  if (grid.rec == nullptr) {
    free_grid(grid);
    return 0;
  }
  grid.Wi = w;
  grid.H = h;
  uint32_t alpha_and = 0xff000000u;
  for (size_t p = 0; p < n; p++) {
    uint32_t word = pixels[p];
    alpha_and &= word;
    regionC& r = grid.rec[p];
    r.parent = uint32_t(p);
    r.size = 1;
    r.sumR = word & 0xff;
    r.sumG = (word >> 8) & 0xff;
    r.sumB = (word >> 16) & 0xff;
  }
  grid.opaque = alpha_and == 0xff000000u;
  return 1;
}

int make_grid(regionGrid& grid, const uint32_t* raster, int w, int h) {
  size_t n = size_t(w) * size_t(h);
  uint32_t* pixels = static_cast<uint32_t*>(big_alloc(n * sizeof(uint32_t)));
  if (pixels == nullptr) {
    free_grid(grid);
    return 0;
  }
  memcpy(pixels, raster, n * sizeof(uint32_t));
  return adopt_pixels(grid, pixels, w, h);
}

void free_grid(regionGrid& grid) {
  free(grid.rec);
  free(grid.pix);
  free(grid.model);
  free(grid.seedIndex);
  free(grid.rnd);
  if (grid.models != nullptr) {
    for (int k = 0; k <= grid.nmodels; k++) free_model(grid.models[k]);
    free(grid.models);
  }
  grid = regionGrid();
}

int readBmRGB(velk_run& run, const char* name, int& Wi, int& H) {
  constexpr uint16_t kUnread = 0xffff;
  uint16_t photometric = kUnread;
  rgbtiffReport report = run_report(run);
  if (!readRGBtiffinfo(name, nullptr, nullptr, &photometric, &Wi, &H, &run.ori, &report)) {
    run_failed_file(run, VELK_ERROR_INPUT, report);
    // The short message on stdout names no file: say which, and why.
    if (photometric != kUnread && photometric != 2)
      run_error(run, VELK_ERROR_INPUT, "%s: not an RGB image (photometric interpretation %u)",
                name, unsigned(photometric));
    else if (run.message[0] == '\0')
      run_note(run, VELK_ERROR_INPUT, "%s: cannot open the image", name);
    run_print(run, "erreur readRGBtiffparam");
    return 0;
  }
  if (!checked_pixel_count(run, name, Wi, H)) return 0;
  size_t n = size_t(Wi) * size_t(H);
  uint32_t* raster = static_cast<uint32_t*>(big_alloc(n * sizeof(uint32_t)));
  if (raster == nullptr) return run_error(run, VELK_ERROR_MEMORY, "out of memory for the image");
  // Words the library cannot produce stay zero.
  memset(raster, 0, n * sizeof(uint32_t));
  if (!readRGBtiffraster(name, raster, Wi, H, &report)) {
    run_failed_file(run, VELK_ERROR_INPUT, report);
    if (run.message[0] == '\0')
      run_note(run, VELK_ERROR_INPUT, "%s: cannot read the image", name);
    run_print(run, "erreur readRGBtiff");
    free(raster);
    return 0;
  }
  // The raster becomes the pixels' colours: the records never change them.
  if (!adopt_pixels(run, raster, Wi, H))
    return run_error(run, VELK_ERROR_MEMORY, "out of memory for the region grid");
  return 1;
}

const uint32_t* random_colours(velk_run& g) {
  if (g.rnd != nullptr) return g.rnd;
  size_t n = size_t(g.Wi) * size_t(g.H);
  g.rnd = static_cast<uint32_t*>(big_alloc(n * sizeof(uint32_t)));
  if (g.rnd == nullptr) return nullptr;
  // Red, green, then blue for each pixel in grid order, from the run's own
  // generator at its unseeded start: the same colours on every run.
  velkRandom& rng = g.rng;
  for (size_t p = 0; p < n; p++) {
    uint32_t r = uint32_t(rng.next() % 256);
    uint32_t gr = uint32_t(rng.next() % 256);
    uint32_t b = uint32_t(rng.next() % 256);
    g.rnd[p] = r | gr << 8 | b << 16;
  }
  return g.rnd;
}

uint32_t FindCompress(regionGrid& g, uint32_t x) {
  regionC* rec = g.rec;
  if (g.model == nullptr) return find_plain(rec, x);
  uint32_t root = x;
  while (rec[root].parent != root) root = rec[root].parent;
  // A loop, not recursion: no merge rule keeps the trees shallow, so one
  // path can run through most of the image. Walking up from x, each record
  // takes model and seedIndex from its old parent before that parent is
  // re-pointed. The copies lag one level per call, and the marker order
  // reads them as they are: keep the lag.
  while (x != root) {
    uint32_t up = rec[x].parent;
    g.seedIndex[x] = g.seedIndex[up];
    g.model[x] = g.model[up];
    rec[x].parent = root;
    x = up;
  }
  return root;
}

int32_t topModel(const regionGrid& g, uint32_t x) {
  while (g.rec[x].parent != x) x = g.rec[x].parent;
  // Without user models every record is the private one of its root.
  return g.model != nullptr ? g.model[x] : -1 - int32_t(x);
}

bool noModel(const regionGrid& g, uint32_t x) { return topModel(g, x) < 0; }

int Union(velk_run& g, uint32_t x, uint32_t y) {
  if (x == y) return 1;
  regionC& rx = g.rec[x];
  regionC& ry = g.rec[y];
  if (g.model != nullptr) {
    int32_t mx = topModel(g, x);
    if (g.NModels > 0) {
      int32_t my = topModel(g, y);
      if (my > 0 && mx > 0) {
        VELK_ASSERT(my == mx, "topModel(y)==topModel(x)");
        run_print(g,
                  "Union: error, merging different models from the same region together; "
                  "checkint=%d, NIT=%d !\n",
                  g.checkint, g.NIT);
        run_note(g, VELK_ERROR_CONFLICT, "the merging tried to join two regions of model %d",
                 int(mx));
        return 0;
      }
      VELK_ASSERT(my < 0, "!(NModels>0) || (topModel(y)->nom <0)");
    }
    g.model[y] = mx;
    if (mx > 0) {
      modelC* m = g.models[mx];
      m->sumR += ry.sumR;
      m->sumG += ry.sumG;
      m->sumB += ry.sumB;
      m->size += ry.size;
    }
    g.seedIndex[y] = g.seedIndex[x];
  }
  ry.parent = x;
  rx.sumR += ry.sumR;
  rx.sumG += ry.sumG;
  rx.sumB += ry.sumB;
  rx.size += ry.size;
  // A root that carries a user model is one of its seeds.
  if (g.model != nullptr && g.model[x] > 0 && g.models[g.model[x]]->mean != nullptr)
    seed_moved(*g.models[g.model[x]], g.seedIndex[x],
               {double(rx.sumR) / rx.size, double(rx.sumG) / rx.size, double(rx.sumB) / rx.size});
  return 1;
}

void region_roots(const regionGrid& g, uint32_t* roots) {
  const size_t n = size_t(g.Wi) * size_t(g.H);
  constexpr uint32_t kUnknown = UINT32_MAX;
  for (size_t p = 0; p < n; p++) roots[p] = kUnknown;
  // Each record is walked over at most twice: once to find where the known
  // part of its path starts, once to fill it in. Deep trees stay linear.
  for (size_t p = 0; p < n; p++) {
    if (roots[p] != kUnknown) continue;
    uint32_t x = uint32_t(p);
    while (roots[x] == kUnknown && g.rec[x].parent != x) x = g.rec[x].parent;
    uint32_t root = roots[x] != kUnknown ? roots[x] : x;
    roots[root] = root;
    x = uint32_t(p);
    while (roots[x] == kUnknown) {
      roots[x] = root;
      x = g.rec[x].parent;
    }
  }
}
