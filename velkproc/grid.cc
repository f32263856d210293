// velkproc/grid.cc: the region records, the grid that holds one per pixel,
// and the union-find over them. Records never move once loaded: parents and
// model seeds keep their indices.
#include "velkproc/velkproc.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>

#include <new>

#include "driver/settings.h"
#include "rgbtiff/rgbtiff.h"

int32_t NIT = 0;
int32_t checkint = 0;
int32_t mergesMade = 0;
char BUF[12];

void velk_assert_fail(const char* function, const char* condition) {
  fflush(stdout);
  fprintf(stderr, "velk: velkproc: %s: Assertion `%s' failed.\n", function, condition);
  fflush(stderr);
  abort();
}

void velk_exit(int status) {
  fflush(stdout);
  fflush(stderr);
  exit(status);
}

char* itoa(int value) {
  snprintf(BUF, sizeof BUF, "%d", value);
  return BUF;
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
int checked_pixel_count(const char* name, int w, int h) {
  if (w < 0 || h < 0) {
    fprintf(stderr, "velk: %s: the image declares a width or height over 2147483647 pixels\n",
            name);
    return 0;
  }
  if (w == 0 || h == 0) {
    fprintf(stderr, "velk: %s: the image has no pixels (width %d, height %d)\n", name, w, h);
    return 0;
  }
  uint64_t pixels = uint64_t(w) * uint64_t(h);
  if (pixels > kMaxPixels) {
    fprintf(stderr, "velk: %s: the image has %llu pixels; at most %llu can be segmented\n", name,
            (unsigned long long)pixels, (unsigned long long)kMaxPixels);
    return 0;
  }
  uint64_t need = pixels * kPeakBytesPerPixel;
  uint64_t have = physical_memory();
  if (need > have) {
    fprintf(stderr,
            "velk: %s: an image of %d x %d pixels needs about %llu MiB; %llu MiB are available "
            "to velk\n",
            name, w, h, (unsigned long long)(need >> 20), (unsigned long long)(have >> 20));
    return 0;
  }
  return 1;
}

void no_memory(const char* what) {
  fprintf(stderr, "velk: out of memory for the %s\n", what);
}

}  // namespace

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

namespace {

// Builds the records over a colour array that the grid takes over.
int adopt_pixels(regionGrid& grid, uint32_t* pixels, int w, int h) {
  grid = regionGrid();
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

}  // namespace

int make_grid(regionGrid& grid, const uint32_t* raster, int w, int h) {
  size_t n = size_t(w) * size_t(h);
  uint32_t* pixels = static_cast<uint32_t*>(big_alloc(n * sizeof(uint32_t)));
  if (pixels == nullptr) {
    grid = regionGrid();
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
    for (int k = 0; k <= grid.nmodels; k++) {
      modelC* m = grid.models[k];
      if (m == nullptr) continue;
      free(m->seeds);
      free(m->rows);
      free(m->cols);
      free(m->meanR);
      free(m->meanG);
      free(m->meanB);
      delete m;
    }
    free(grid.models);
  }
  grid = regionGrid();
}

int readBmRGB(const char* name, regionGrid& grid, int& Wi, int& H) {
  constexpr uint16_t kUnread = 0xffff;
  uint16_t photometric = kUnread;
  if (!readRGBtiffallparam(name, nullptr, nullptr, &photometric, &Wi, &H)) {
    // The short message on stdout names no file: say which, and why.
    if (photometric != kUnread && photometric != 2)
      fprintf(stderr, "velk: %s: not an RGB image (photometric interpretation %u)\n", name,
              unsigned(photometric));
    printf("erreur readRGBtiffparam");
    return 0;
  }
  if (!checked_pixel_count(name, Wi, H)) return 0;
  size_t n = size_t(Wi) * size_t(H);
  uint32_t* raster = static_cast<uint32_t*>(big_alloc(n * sizeof(uint32_t)));
  if (raster == nullptr) {
    no_memory("image");
    return 0;
  }
  // Words the library cannot produce stay zero.
  memset(raster, 0, n * sizeof(uint32_t));
  if (!readRGBtiffsized(name, raster, Wi, H)) {
    printf("erreur readRGBtiff");
    free(raster);
    return 0;
  }
  // The raster becomes the pixels' colours: the records never change them.
  int ok = adopt_pixels(grid, raster, Wi, H);
  if (!ok) no_memory("region grid");
  return ok;
}

const uint32_t* random_colours(regionGrid& g) {
  if (g.rnd != nullptr) return g.rnd;
  size_t n = size_t(g.Wi) * size_t(g.H);
  g.rnd = static_cast<uint32_t*>(big_alloc(n * sizeof(uint32_t)));
  if (g.rnd == nullptr) return nullptr;
  // Red, green, then blue for each pixel in grid order, from the generator's
  // unseeded start: the same colours on every run.
  for (size_t p = 0; p < n; p++) {
    uint32_t r = uint32_t(rand() % 256);
    uint32_t gr = uint32_t(rand() % 256);
    uint32_t b = uint32_t(rand() % 256);
    g.rnd[p] = r | gr << 8 | b << 16;
  }
  return g.rnd;
}

uint32_t FindCompress(regionGrid& g, uint32_t x) {
  regionC* rec = g.rec;
  uint32_t root = x;
  while (rec[root].parent != root) root = rec[root].parent;
  if (g.model == nullptr) return find_plain(rec, x);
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

void Union(regionGrid& g, uint32_t x, uint32_t y) {
  if (x == y) return;
  regionC& rx = g.rec[x];
  regionC& ry = g.rec[y];
  if (g.model != nullptr) {
    int32_t mx = topModel(g, x);
    if (NModels > 0) {
      int32_t my = topModel(g, y);
      if (my > 0 && mx > 0) {
        VELK_ASSERT(my == mx, "topModel(y)==topModel(x)");
        printf(
            "Union: error, merging different models from the same region together; "
            "checkint=%d, NIT=%d !\n",
            checkint, NIT);
        velk_exit(-1);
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
  if (g.model != nullptr && g.model[x] > 0 && g.models[g.model[x]]->meanR != nullptr) {
    modelC* m = g.models[g.model[x]];
    const int32_t e = g.seedIndex[x];
    m->meanR[e] = double(rx.sumR) / rx.size;
    m->meanG[e] = double(rx.sumG) / rx.size;
    m->meanB[e] = double(rx.sumB) / rx.size;
  }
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

void velk_assert_stop(const char* function, const char* condition) {
  fflush(stdout);
  fprintf(stderr, "velk: velkproc: %s: Assertion `%s' failed.\n", function, condition);
  velk_exit(1);
}
