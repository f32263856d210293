// velkproc/grid.cc: the region records, the grid that holds one per pixel,
// and the union-find over them. Records never move once loaded: parents and
// model seeds keep their indices.
#include "velkproc/internal.h"
#include "velkproc/seed_search.h"
#include "velkproc/threads.h"

#include <malloc.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>

#include <new>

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

namespace {

// A record counts as much work to the poll as four pixels elsewhere: it is
// touched here first, at a few microseconds a page.
constexpr size_t kRecordChunk = size_t(1) << 16;
constexpr int64_t kChunkWork = int64_t(4 * kRecordChunk);

// Fills the records of pixels [begin, end) and returns the AND of their
// words; begin is a multiple of kRecordChunk, where the poll is asked (so
// that one thread or several ask at the same pixels of a part). Stops when
// the poll does (its stopped set).
uint32_t fill_records(regionC* rec, const uint32_t* pixels, size_t begin, size_t end,
                      workPoll* poll) {
  uint32_t alpha_and = 0xff000000u;
  for (size_t p = begin; p < end; p++) {
    if (poll != nullptr && p % kRecordChunk == 0 && !poll->step(kChunkWork)) return alpha_and;
    const uint32_t word = pixels[p];
    alpha_and &= word;
    regionC& r = rec[p];
    r.parent = uint32_t(p);
    r.size = 1;
    r.sumR = word & 0xff;
    r.sumG = (word >> 8) & 0xff;
    r.sumB = (word >> 16) & 0xff;
  }
  return alpha_and;
}

// Parts of the threaded fill: as many chunks as one poll's worth of work,
// so that a part's poll asks once, at its first chunk.
constexpr size_t kPartChunks = size_t(kPollWork / kChunkWork);
static_assert(kPartChunks >= 1 && kPartChunks * kChunkWork == kPollWork,
              "a part is one poll's work");

}  // namespace

int adopt_pixels(regionGrid& grid, uint32_t* pixels, int w, int h, workPoll* poll, int threads) {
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
  bool stopped = false;
  uint32_t alpha_and = 0xff000000u;
  constexpr size_t kPart = kPartChunks * kRecordChunk;
  const int64_t parts = int64_t((n + kPart - 1) / kPart);
  if (threads <= 1 || parts < 2) {
    // The records are touched here first, the longest part of a load
    // while memory is warm, and several times longer once the host has
    // taken pages back: the poll is asked within it.
    alpha_and = fill_records(grid.rec, pixels, 0, n, poll);
    stopped = poll != nullptr && poll->stopped;
  } else {
    // First touches go as fast as the threads that make them. Parts are
    // whole chunks; the AND of their words is the image's in any order.
    // The caller's thread asks the poll before the threads start and at
    // the start of each part it takes.
    threadPolls polls(poll);
    std::atomic<uint32_t> alpha{0xff000000u};
    if (polls.ask())
      run_parts(threads, parts, [&](int64_t k) {
        workPoll mine = polls.mine(uint64_t(kChunkWork));
        const size_t begin = size_t(k) * kPart, end = std::min(n, begin + kPart);
        const uint32_t a = fill_records(grid.rec, pixels, begin, end, &mine);
        alpha.fetch_and(a, std::memory_order_relaxed);
      });
    polls.finish();
    stopped = polls.stopped();
    alpha_and = alpha.load();
  }
  if (stopped) {
    free_grid(grid);
    return 0;
  }
  grid.opaque = alpha_and == 0xff000000u;
  return 1;
}

void drop_models(regionGrid& grid) {
  give_block(grid.reserve, grid.model);
  give_block(grid.reserve, grid.seedIndex);
  grid.model = nullptr;
  grid.seedIndex = nullptr;
  if (grid.models != nullptr) {
    for (int k = 0; k <= grid.nmodels; k++) free_model(grid.models[k]);
    free(grid.models);
  }
  grid.models = nullptr;
  grid.nmodels = 0;
}

void free_grid(regionGrid& grid) {
  memoryReserve* reserve = grid.reserve;
  give_block(reserve, grid.rec);
  give_block(reserve, grid.pix);
  give_block(reserve, grid.rnd);
  give_block(reserve, grid.rnd_owner);
  drop_models(grid);
  grid = regionGrid();
  grid.reserve = reserve;
}

namespace {

const char* photometric_words(uint16_t photometric) {
  switch (photometric) {
    case 0:
      return "greyscale (MinIsWhite)";
    case 1:
      return "greyscale (MinIsBlack)";
    case 3:
      return "palette";
    case 4:
      return "transparency mask";
    case 5:
      return "CMYK (separated)";
    case 6:
      return "YCbCr";
    case 8:
      return "CIE L*a*b*";
    case 9:
      return "ICC L*a*b*";
    case 10:
      return "ITU L*a*b*";
    case 32844:
      return "LogL";
    case 32845:
      return "LogLuv";
  }
  return "unknown";
}

// memset on threads, in parts of a megabyte or more.
void clear_words(uint32_t* words, size_t n, int threads) {
  constexpr size_t kPartWords = size_t(1) << 18;
  const int64_t parts = int64_t((n + kPartWords - 1) / kPartWords);
  run_parts(threads, parts, [&](int64_t k) {
    const size_t begin = size_t(k) * kPartWords, end = std::min(n, begin + kPartWords);
    memset(words + begin, 0, (end - begin) * sizeof(uint32_t));
  });
}

// The TIFF reading's bands on the run's threads.
void reading_parts(void* runner, int64_t count, void (*band)(void* bands, int64_t k), void* bands) {
  run_parts(*static_cast<const int32_t*>(runner), count, [&](int64_t k) { band(bands, k); });
}

}  // namespace

int readBmRGB(velk_run& run, const char* name, int& Wi, int& H) {
  constexpr uint16_t kUnread = 0xffff;
  uint16_t photometric = kUnread;
  rgbtiffReport report = run_report(run);
  rgbtiffReading how;
  memset(&how, 0, sizeof how);
  how.colour_spaces = run.colourSpaces;
  how.page = run.page > 0 ? run.page - 1 : 0;
  how.strict = run.strict;
  how.threads = run.threads;
  how.parts = reading_parts;
  how.runner = &run.threads;
  int pages = 0;
  if (!rgbtiffReadInfo(name, &how, &photometric, &Wi, &H, &run.ori, &pages, &report)) {
    run_failed_file(run, VELK_ERROR_INPUT, report);
    // The short message on stdout names no file: say which, and why.
    if (photometric != kUnread && photometric != 2 && !run.colourSpaces)
      run_error(run, VELK_ERROR_INPUT,
                "%s: not an RGB image: its photometric interpretation is %s (%u); -c 1 reads "
                "it through the TIFF library's RGBA conversion",
                name, photometric_words(photometric), unsigned(photometric));
    else if (run.message[0] == '\0')
      run_note(run, VELK_ERROR_INPUT, "%s: cannot open the image", name);
    run_print(run, "erreur readRGBtiffparam");
    return 0;
  }
  if (!checked_pixel_count(run, name, Wi, H)) return 0;
  if (run.page == 0 && pages > 1)
    run_warning(run, "%s: page 1 of %d was read; -p chooses another", name, pages);
  // The depth: a table in place of the library's, and without one a note
  // when the classic reading would flatten the samples.
  uint16_t lo = 0, hi = 0;
  std::unique_ptr<uint8_t[]> map;
  if (rgbtiffSampleRange(name, &how, &lo, &hi)) {
    if (run.depth != 0) {
      map.reset(new (std::nothrow) uint8_t[65536]);
      if (!map) return run_error(run, VELK_ERROR_MEMORY, "out of memory for the depth table");
      depth_map(run.depth, lo, hi, map.get());
      how.depth_map = map.get();
    } else {
      shallow_note(run, name, lo, hi);
    }
  }
  size_t n = size_t(Wi) * size_t(H);
  uint32_t* raster = static_cast<uint32_t*>(take_block(run.reserve, n * sizeof(uint32_t)));
  if (raster == nullptr) return run_error(run, VELK_ERROR_MEMORY, "out of memory for the image");
  // Words the library cannot produce stay zero. The raster is touched
  // here first: on threads, as the records are.
  clear_words(raster, n, run.threads);
  if (!rgbtiffReadRaster(name, &how, raster, Wi, H, &report)) {
    run_failed_file(run, VELK_ERROR_INPUT, report);
    if (run.message[0] == '\0') run_note(run, VELK_ERROR_INPUT, "%s: cannot read the image", name);
    run_print(run, "erreur readRGBtiff");
    give_block(run.reserve, raster);
    return 0;
  }
  // The raster becomes the pixels' colours: the records never change them.
  stage_mark(run, "region grid");
  if (!adopt_pixels(run, raster, Wi, H, nullptr, run.threads))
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

int random_colours(velk_run& run) {
  if (run.rnd != nullptr) return 1;
  const size_t n = size_t(run.Wi) * size_t(run.H);
  size_t roots = 0, last = 0;
  for (size_t p = 0; p < n; p++) {
    if (run.rec[p].parent == p) {
      roots++;
      last = p;
    }
  }
  // Most images have far fewer regions than pixels: a table of the roots'
  // colours then saves the colour array of the whole image. When most
  // pixels are roots, that array is the smaller.
  if (roots > n / 4) {
    run.rnd = static_cast<uint32_t*>(take_block(run.reserve, n * sizeof(uint32_t)));
    if (run.rnd == nullptr) return 0;
    uint32_t* rnd = run.rnd;
    draw_colours(run.rng, n, [rnd](size_t p, uint32_t c) { rnd[p] = c; });
    return 1;
  }
  run.rnd_owner = static_cast<uint32_t*>(malloc((roots + 1) * sizeof(uint32_t)));
  run.rnd = static_cast<uint32_t*>(malloc((roots + 1) * sizeof(uint32_t)));
  if (run.rnd_owner == nullptr || run.rnd == nullptr) {
    free(run.rnd_owner);
    free(run.rnd);
    run.rnd_owner = run.rnd = nullptr;
    return 0;
  }
  size_t k = 0;
  const regionC* rec = run.rec;
  uint32_t* owner = run.rnd_owner;
  uint32_t* colour = run.rnd;
  // Draws stop at the last root: nothing after it is ever shown.
  draw_colours(run.rng, last + 1, [&](size_t p, uint32_t c) {
    if (rec[p].parent == p) {
      owner[k] = uint32_t(p);
      colour[k++] = c;
    }
  });
  run.rnd_count = k;
  return 1;
}

uint32_t FindCompress(regionGrid& g, uint32_t x) {
  regionC* rec = g.rec;
  if (g.seedIndex == nullptr) return find_plain(rec, x);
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

int32_t seed_number(const modelC& m, uint32_t p) {
  const uint32_t* at = std::lower_bound(m.seeds, m.seeds + m.count, p);
  VELK_ASSERT(at != m.seeds + m.count && *at == p, "a seed of its model");
  return int32_t(at - m.seeds);
}

int Union(velk_run& run, uint32_t x, uint32_t y) {
  if (x == y) return 1;
  regionC& rx = run.rec[x];
  regionC& ry = run.rec[y];
  if (run.model != nullptr) {
    int32_t mx = topModel(run, x);
    if (run.NModels > 0) {
      int32_t my = topModel(run, y);
      if (my > 0 && mx > 0) {
        VELK_ASSERT(my == mx, "topModel(y)==topModel(x)");
        run_print(run,
                  "Union: error, merging different models from the same region together; "
                  "checkint=%d, NIT=%d !\n",
                  run.checkint, run.NIT);
        run_note(run, VELK_ERROR_CONFLICT, "the merging tried to join two regions of model %d",
                 int(mx));
        return 0;
      }
      VELK_ASSERT(my < 0, "!(NModels>0) || (topModel(y)->nom <0)");
    }
    if (mx > 0) {
      modelC* m = run.models[mx];
      add_region(*m, ry);
    }
    if (run.seedIndex != nullptr) {
      run.model[y] = mx;
      run.seedIndex[y] = run.seedIndex[x];
    }
  }
  ry.parent = x;
  add_region(rx, ry);
  // A root that carries a user model is one of its seeds.
  if (run.model != nullptr && run.model[x] > 0 && run.models[run.model[x]]->mean != nullptr) {
    modelC& m = *run.models[run.model[x]];
    seed_moved(m, run.seedIndex != nullptr ? run.seedIndex[x] : seed_number(m, x), mean_of(rx));
  }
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
