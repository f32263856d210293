// velkproc/grid.cc: the region records, the grid that holds one per pixel,
// and the union-find over them. Records never move once loaded: parents and
// model seeds keep their indices.
#include "velkproc/internal.h"
#include "velkproc/seed_search.h"

#include <malloc.h>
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
  memset(&r, 0, sizeof r);
  r.out = run.out;
  r.err = run.err;
  r.temporary = run.temporary;
  r.temporary_user = run.temporary_user;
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
  const uint64_t per_pixel = std::max({loading, seeding, merging, rendering, exporting});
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

void* memoryReserve::take(size_t bytes) {
  int best = -1;
  for (int k = 0; k < count_; k++)
    if (size_[k] >= bytes && (best < 0 || size_[k] < size_[best])) best = k;
  if (best >= 0) {
    void* block = block_[best];
    count_--;
    block_[best] = block_[count_];
    size_[best] = size_[count_];
    return block;
  }
  for (int k = 0; k < count_;) {
    if (size_[k] < bytes) {
      free(block_[k]);
      count_--;
      block_[k] = block_[count_];
      size_[k] = size_[count_];
    } else {
      k++;
    }
  }
  return big_alloc(bytes);
}

void memoryReserve::give(void* block) {
  if (block == nullptr) return;
  // What the allocator made of the request, which a later request may use
  // whole: huge-page rounding included.
  const size_t size = malloc_usable_size(block);
  if (size < kSmallest || count_ == kSlots) {
    free(block);
    return;
  }
  block_[count_] = block;
  size_[count_] = size;
  count_++;
}

void memoryReserve::release() {
  for (int k = 0; k < count_; k++) free(block_[k]);
  count_ = 0;
}

size_t memoryReserve::bytes() const {
  size_t total = 0;
  for (int k = 0; k < count_; k++) total += size_[k];
  return total;
}

void* take_block(memoryReserve* reserve, size_t bytes) {
  return reserve != nullptr ? reserve->take(bytes) : big_alloc(bytes);
}

void give_block(memoryReserve* reserve, void* block) {
  if (reserve != nullptr)
    reserve->give(block);
  else
    free(block);
}

int adopt_pixels(regionGrid& grid, uint32_t* pixels, int w, int h, workPoll* poll) {
  free_grid(grid);
  size_t n = size_t(w) * size_t(h);
  grid.pix = pixels;
  // Every record is written below: a block that held another image's needs
  // no clearing.
  grid.rec = static_cast<regionC*>(take_block(grid.reserve, n * sizeof(regionC)));
  if (grid.rec == nullptr) {
    free_grid(grid);
    return 0;
  }
  grid.Wi = w;
  grid.H = h;
  uint32_t alpha_and = 0xff000000u;
  // The records are touched here first: at a few microseconds a page, the
  // longest part of a load, so the poll is asked within it, a record
  // counting as much work as four pixels elsewhere.
  constexpr size_t kChunk = size_t(1) << 16;
  for (size_t p = 0; p < n; p++) {
    if (poll != nullptr && p % kChunk == 0 && !poll->step(int64_t(4 * kChunk))) {
      free_grid(grid);
      return 0;
    }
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
  memoryReserve* reserve = grid.reserve;
  give_block(reserve, grid.rec);
  give_block(reserve, grid.pix);
  give_block(reserve, grid.model);
  give_block(reserve, grid.seedIndex);
  give_block(reserve, grid.rnd);
  give_block(reserve, grid.rnd_owner);
  if (grid.models != nullptr) {
    for (int k = 0; k <= grid.nmodels; k++) free_model(grid.models[k]);
    free(grid.models);
  }
  grid = regionGrid();
  grid.reserve = reserve;
}

int readBmRGB(velk_run& run, const char* name, int& Wi, int& H) {
  constexpr uint16_t kUnread = 0xffff;
  uint16_t photometric = kUnread;
  rgbtiffReport report = run_report(run);
  if (!readRGBtiffinfo(name, nullptr, nullptr, &photometric, &Wi, &H, &run.ori, &report)) {
    run_failed_file(run, VELK_ERROR_INPUT, report);
    // The short message on stdout names no file: say which, and why.
    if (photometric != kUnread && photometric != 2)
      run_error(run, VELK_ERROR_INPUT, "%s: not an RGB image (photometric interpretation %u)", name,
                unsigned(photometric));
    else if (run.message[0] == '\0')
      run_note(run, VELK_ERROR_INPUT, "%s: cannot open the image", name);
    run_print(run, "erreur readRGBtiffparam");
    return 0;
  }
  if (!checked_pixel_count(run, name, Wi, H)) return 0;
  size_t n = size_t(Wi) * size_t(H);
  uint32_t* raster = static_cast<uint32_t*>(take_block(run.reserve, n * sizeof(uint32_t)));
  if (raster == nullptr) return run_error(run, VELK_ERROR_MEMORY, "out of memory for the image");
  // Words the library cannot produce stay zero.
  memset(raster, 0, n * sizeof(uint32_t));
  if (!readRGBtiffraster(name, raster, Wi, H, &report)) {
    run_failed_file(run, VELK_ERROR_INPUT, report);
    if (run.message[0] == '\0') run_note(run, VELK_ERROR_INPUT, "%s: cannot read the image", name);
    run_print(run, "erreur readRGBtiff");
    give_block(run.reserve, raster);
    return 0;
  }
  // The raster becomes the pixels' colours: the records never change them.
  if (!adopt_pixels(run, raster, Wi, H))
    return run_error(run, VELK_ERROR_MEMORY, "out of memory for the region grid");
  return 1;
}

namespace {

// The generator's draws for pixels 0..count-1, three each, as keep(p, colour):
// the very sequence of velkRandom::next, kept in a linear window so that the
// lags are plain offsets, and the state handed back at the end.
template <class Keep>
void draw_colours(velkRandom& rng, size_t count, Keep keep) {
  constexpr size_t kLag = 34, kWindow = 3 * 2048 + kLag;
  uint32_t w[kWindow];
  // w[pos - 34 + k] is the k-th oldest word of the state.
  for (size_t k = 0; k < kLag; k++) w[k] = rng.r[(size_t(rng.i) + k) % kLag];
  size_t pos = kLag;
  for (size_t p = 0; p < count; p++) {
    if (pos + 3 > kWindow) {
      memmove(w, w + pos - kLag, kLag * sizeof(uint32_t));
      pos = kLag;
    }
    const uint32_t r = w[pos - 31] + w[pos - 3];
    w[pos] = r;
    const uint32_t g = w[pos - 30] + w[pos - 2];
    w[pos + 1] = g;
    const uint32_t b = w[pos - 29] + w[pos - 1];
    w[pos + 2] = b;
    pos += 3;
    keep(p, ((r >> 1) & 0xffu) | ((g >> 1) & 0xffu) << 8 | ((b >> 1) & 0xffu) << 16);
  }
  for (size_t k = 0; k < kLag; k++) rng.r[k] = w[pos - kLag + k];
  rng.i = 0;
}

}  // namespace

int random_colours(velk_run& g) {
  if (g.rnd != nullptr) return 1;
  const size_t n = size_t(g.Wi) * size_t(g.H);
  size_t roots = 0, last = 0;
  for (size_t p = 0; p < n; p++) {
    if (g.rec[p].parent == p) {
      roots++;
      last = p;
    }
  }
  // Most images have far fewer regions than pixels: a table of the roots'
  // colours then saves the colour array of the whole image. When most
  // pixels are roots, that array is the smaller.
  if (roots > n / 4) {
    g.rnd = static_cast<uint32_t*>(take_block(g.reserve, n * sizeof(uint32_t)));
    if (g.rnd == nullptr) return 0;
    uint32_t* rnd = g.rnd;
    draw_colours(g.rng, n, [rnd](size_t p, uint32_t c) { rnd[p] = c; });
    return 1;
  }
  g.rnd_owner = static_cast<uint32_t*>(malloc((roots + 1) * sizeof(uint32_t)));
  g.rnd = static_cast<uint32_t*>(malloc((roots + 1) * sizeof(uint32_t)));
  if (g.rnd_owner == nullptr || g.rnd == nullptr) {
    free(g.rnd_owner);
    free(g.rnd);
    g.rnd_owner = g.rnd = nullptr;
    return 0;
  }
  size_t k = 0;
  const regionC* rec = g.rec;
  uint32_t* owner = g.rnd_owner;
  uint32_t* colour = g.rnd;
  // Draws stop at the last root: nothing after it is ever shown.
  draw_colours(g.rng, last + 1, [&](size_t p, uint32_t c) {
    if (rec[p].parent == p) {
      owner[k] = uint32_t(p);
      colour[k++] = c;
    }
  });
  g.rnd_count = k;
  return 1;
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
    seed_moved(*g.models[g.model[x]], g.seedIndex[x], mean_of(rx));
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
