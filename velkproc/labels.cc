// velkproc/labels.cc: the segmentation as data: the label map, the region
// table and the region adjacency, in memory and as files. All three come
// from one numbering of the regions, read from the roots without touching
// the forest by the first call that needs it and kept in the run's label
// cache, so they can be asked for at any point after the segmentation, in
// any order, and always give the same answer.
#include "velkproc/internal.h"

#include <errno.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "rgbtiff/textfile.h"
#include "velkproc/threads.h"

namespace {

// Grid pixel x's slot in the label map, which is in file order (top row
// first): the grid's row 0 is the bottom image row.
size_t file_slot(const velk_run& run, uint32_t x) {
  const uint32_t i = x / uint32_t(run.Wi);
  return size_t(run.H - 1 - int(i)) * size_t(run.Wi) + (x - i * uint32_t(run.Wi));
}

// The label of grid pixel x and of every record on its path to the root,
// written into their slots of map (file order, 0 where not known yet). The
// walk stops at the first record whose label is known, so each record is
// walked over at most twice however deep the trees are. A root reached
// unlabelled takes its model's label, or the next one (its root kept).
struct labelWalk {
  const velk_run& run;
  int32_t* map;
  std::unique_ptr<uint32_t[], labelCache::Release> roots;
  size_t count = 0, capacity = 0;
  int64_t next;  // the label after the last one given: INT32_MAX + 1 once all are taken
  bool out_of_memory = false;

  size_t slot(uint32_t x) const { return file_slot(run, x); }
  int32_t label_of(uint32_t x) {
    uint32_t y = x;
    int32_t label;
    for (;;) {
      label = map[slot(y)];
      if (label != 0) break;
      const uint32_t up = run.rec[y].parent;
      if (up == y) {
        const int32_t tag = run.model != nullptr ? run.model[y] : -1;
        label = tag > 0 ? tag : fresh(y);
        break;
      }
      y = up;
    }
    for (y = x; map[slot(y)] == 0; y = run.rec[y].parent) map[slot(y)] = label;
    return label;
  }
  int32_t fresh(uint32_t root) {
    if (count == capacity) {
      const size_t more = capacity == 0 ? 1024 : 2 * capacity;
      void* grown = realloc(roots.get(), more * sizeof(uint32_t));
      if (grown == nullptr) {
        out_of_memory = true;  // the scan goes on with labels that are thrown away
        return int32_t(next);
      }
      roots.release();
      roots.reset(static_cast<uint32_t*>(grown));
      capacity = more;
    }
    roots[count++] = root;
    return int32_t(next++);  // at most models + pixels, which numbered() keeps in range
  }
};

// Bands of rows for the work on threads: a few a thread, so that a slow
// thread is caught up by the others.
constexpr int64_t kBandsMost = 4 * kMostThreads;
int64_t label_bands(const velk_run& run) {
  return std::min<int64_t>({4 * int64_t(run.threads), kBandsMost, int64_t(run.H)});
}

// The numbering on threads, in bands of file rows. Each band first puts
// root + 1 in the map slot of each of its pixels (a walk leaves it on the
// band's records along the path, so that each is walked over about twice,
// as in the one-thread walk), marks each model-less root with the first
// band that meets it, and lists, in the order it meets them, the roots it
// was the first so far to mark. Once every band is done, the roots that a
// band met first are those of its list still marked with it: counted,
// they give each band the first of its labels, then the band numbers them
// in the order of its list and puts each pixel's label in place of its
// root. The fresh labels so go in the order in which the file's rows meet
// their regions, as the one-thread scan gives them.
class threadedNumbering {
 public:
  // first: a zeroed mark per record.
  threadedNumbering(const velk_run& run, uint32_t* map, uint32_t* first, int64_t bands)
      : run_(run), map_(map), first_(first), bands_(bands), Wi_(run.Wi), H_(run.H) {}

  // Pass 1. false when memory for the list cannot be had, or when the
  // band's walks went past their budget: trees that run through other
  // bands that often are the one-thread walk's to number, since it keeps
  // every label it finds.
  bool roots(int64_t k) {
    const int r0 = row_of(k), r1 = row_of(k + 1);
    const uint32_t lo = uint32_t(size_t(H_ - r1) * size_t(Wi_));
    const uint32_t hi = uint32_t(size_t(H_ - r0) * size_t(Wi_));
    uint64_t budget = kWalkBudget * uint64_t(hi - lo) + 1024;
    const uint32_t mark = band_mark(k);
    for (int r = r0; r < r1; r++) {
      uint32_t* out = map_ + size_t(r) * size_t(Wi_);
      const regionC* rec = run_.rec + size_t(H_ - 1 - r) * size_t(Wi_);
      const uint32_t base = uint32_t(size_t(H_ - 1 - r) * size_t(Wi_));
      uint32_t before = UINT32_MAX;  // no record has that parent, as in the one-thread scan
      uint32_t root = UINT32_MAX, marked = UINT32_MAX;
      for (int j = 0; j < Wi_; j++) {
        if (out[j] != 0) {
          root = out[j] - 1;  // left by a walk from a pixel before it
          before = rec[j].parent;
        } else if (rec[j].parent == before) {
          out[j] = root + 1;
        } else {
          uint32_t y = base + uint32_t(j);
          for (;;) {
            if (y >= lo && y < hi) {
              const uint32_t known = map_[slot(y)];
              if (known != 0) {
                root = known - 1;
                break;
              }
            }
            const uint32_t up = run_.rec[y].parent;
            if (up == y) {
              root = y;
              break;
            }
            if (budget-- == 0) return false;
            y = up;
          }
          for (uint32_t z = base + uint32_t(j);; z = run_.rec[z].parent) {
            if (z >= lo && z < hi) {
              uint32_t& known = map_[slot(z)];
              if (known != 0) break;
              known = root + 1;
            }
            if (z == y) break;
          }
          before = rec[j].parent;
        }
        if (root != marked) {
          marked = root;
          // Marks only rise, so the band lists a root at most once.
          if (!has_model(root) && raised(root, mark) && !met_[k].add(root)) return false;
        }
      }
    }
    return true;
  }

  // Pass 2: keeps the roots of band k's list that no earlier band met, in
  // order. Returns how many.
  size_t first_met(int64_t k) {
    metRoots& met = met_[k];
    const uint32_t mark = band_mark(k);
    size_t kept = 0;
    for (size_t e = 0; e < met.count; e++)
      if (__atomic_load_n(&first_[met.root[e]], __ATOMIC_RELAXED) == mark)
        met.root[kept++] = met.root[e];
    met.count = kept;
    return kept;
  }

  // Pass 3: those roots take the labels from label on, in order, and are
  // kept in roots (roots[0] the root of label first).
  void number(int64_t k, int32_t label, int32_t first, uint32_t* roots) {
    const metRoots& met = met_[k];
    for (size_t e = 0; e < met.count; e++, label++) {
      __atomic_store_n(&first_[met.root[e]], uint32_t(label), __ATOMIC_RELAXED);
      roots[label - first] = met.root[e];
    }
  }

  // Pass 4: the labels in place of the roots. Returns the band's largest.
  int32_t label(int64_t k) {
    int32_t most = 0;
    uint32_t root = UINT32_MAX;
    int32_t label = 0;
    for (size_t p = begin(k), end = begin(k + 1); p < end; p++) {
      if (map_[p] - 1 != root) {
        root = map_[p] - 1;
        const int32_t tag = run_.model != nullptr ? run_.model[root] : -1;
        label = tag > 0 ? tag : int32_t(__atomic_load_n(&first_[root], __ATOMIC_RELAXED));
        if (label > most) most = label;
      }
      map_[p] = uint32_t(label);
    }
    return most;
  }

 private:
  // How many records a band's walks may pass over, a pixel of the band.
  static constexpr uint64_t kWalkBudget = 8;
  // The roots a band lists, in a block that grows (malloc'd).
  struct metRoots {
    std::unique_ptr<uint32_t[], labelCache::Release> root;
    size_t count = 0, capacity = 0;
    bool add(uint32_t x) {
      if (count == capacity) {
        const size_t more = capacity == 0 ? 256 : 2 * capacity;
        void* grown = realloc(root.get(), more * sizeof(uint32_t));
        if (grown == nullptr) return false;
        root.release();
        root.reset(static_cast<uint32_t*>(grown));
        capacity = more;
      }
      root[count++] = x;
      return true;
    }
  };
  // first_[root] is 0 until a band meets the root, then the mark of the
  // earliest band that has met it (earlier bands mark more); after pass 2,
  // its label.
  uint32_t band_mark(int64_t k) const { return uint32_t(bands_ - k); }
  // Raises root's mark to mark; false when it was that or more already.
  bool raised(uint32_t root, uint32_t mark) {
    uint32_t seen = __atomic_load_n(&first_[root], __ATOMIC_RELAXED);
    while (seen < mark)
      if (__atomic_compare_exchange_n(&first_[root], &seen, mark, true, __ATOMIC_RELAXED,
                                      __ATOMIC_RELAXED))
        return true;
    return false;
  }
  int row_of(int64_t k) const { return int(part_begin(H_, bands_, k)); }
  size_t begin(int64_t k) const { return size_t(row_of(k)) * size_t(Wi_); }
  bool has_model(uint32_t root) const { return run_.model != nullptr && run_.model[root] > 0; }
  size_t slot(uint32_t x) const { return file_slot(run_, x); }

  const velk_run& run_;
  uint32_t* map_;
  uint32_t* first_;
  int64_t bands_;
  int Wi_, H_;
  metRoots met_[kBandsMost];
};

// The labels the one-thread scan gives, into map (zeroed), on threads, the
// fresh labels' roots into *roots (malloc'd, null when there are none) and
// the largest label into *most. Returns 0 when the threads cannot (no
// memory, or trees that run through other bands too often), map zeroed
// again. Beside the map it takes 4 bytes a record for the marks (only the
// roots' pages are touched) and the bands' lists of roots, while it runs.
int numbered_on_threads(velk_run& run, int32_t* map, int32_t models,
                        std::unique_ptr<uint32_t[], labelCache::Release>& roots, int32_t* most) {
  const size_t n = size_t(run.Wi) * size_t(run.H);
  const int64_t bands = label_bands(run);
  std::unique_ptr<uint32_t[], labelCache::Release> first(
      static_cast<uint32_t*>(calloc(n, sizeof(uint32_t))));
  if (!first) return 0;
  std::unique_ptr<threadedNumbering> t(new (std::nothrow) threadedNumbering(
      run, reinterpret_cast<uint32_t*>(map), first.get(), bands));
  if (!t) return 0;
  std::atomic<bool> failed{false};
  run_parts(run.threads, bands, [&](int64_t k) {
    if (!failed.load(std::memory_order_relaxed) && !t->roots(k))
      failed.store(true, std::memory_order_relaxed);
  });
  size_t counts[kBandsMost];
  size_t fresh = 0;
  if (!failed.load()) {
    run_parts(run.threads, bands, [&](int64_t k) { counts[k] = t->first_met(k); });
    for (int64_t k = 0; k < bands; k++) fresh += counts[k];
    if (fresh > 0) roots.reset(static_cast<uint32_t*>(malloc(fresh * sizeof(uint32_t))));
  }
  if (failed.load() || (fresh > 0 && !roots)) {
    memset(map, 0, n * sizeof(int32_t));
    return 0;
  }
  const int32_t first_fresh = models + 1;
  run_parts(run.threads, bands, [&](int64_t k) {
    size_t before = 0;
    for (int64_t b = 0; b < k; b++) before += counts[b];
    // Below models + pixels, which numbered() keeps in range.
    t->number(k, int32_t(first_fresh + int64_t(before)), first_fresh, roots.get());
  });
  int32_t band_most[kBandsMost];
  run_parts(run.threads, bands, [&](int64_t k) { band_most[k] = t->label(k); });
  *most = *std::max_element(band_most, band_most + bands);
  return 1;
}

// The one-thread scan: the labels into map (zeroed) through walk, the
// largest into *most. A pixel with the parent of its left neighbour is in
// its region: along a row the parents come in runs.
void numbered_in_turn(const velk_run& run, labelWalk& walk, int32_t* map, int32_t* most) {
  const int Wi = run.Wi, H = run.H;
  for (int r = 0; r < H; r++) {
    int32_t* out = map + size_t(r) * size_t(Wi);
    const regionC* rec = run.rec + size_t(H - 1 - r) * size_t(Wi);
    const uint32_t base = uint32_t(size_t(H - 1 - r) * size_t(Wi));
    uint32_t before = UINT32_MAX;  // no record has that parent: grid indices stay below 2^31
    int32_t label = 0;
    for (int j = 0; j < Wi; j++) {
      if (out[j] != 0) {
        label = out[j];  // reached from a pixel before it
        before = rec[j].parent;
      } else if (rec[j].parent == before) {
        out[j] = label;
      } else {
        label = walk.label_of(base + uint32_t(j));
        before = rec[j].parent;
      }
      if (label > *most) *most = label;
    }
  }
}

// Fills the run's label cache when it is empty. Returns 0 when memory
// cannot be had (reason in the run, the cache still empty).
int numbered(velk_run& run) {
  labelCache& cache = run.labels;
  if (cache.map) return 1;
  const size_t n = size_t(run.Wi) * size_t(run.H);
  std::unique_ptr<int32_t[], labelCache::Release> map(
      static_cast<int32_t*>(take_block(run.reserve, n * sizeof(int32_t))));
  if (!map) return run_error(run, VELK_ERROR_MEMORY, "out of memory for the label map");
  const int32_t models = run.NModels > 0 ? run.NModels : 0;
  if (int64_t(models) + int64_t(n) > int64_t(INT32_MAX))
    return run_error(run, VELK_ERROR_ARGUMENT, "too many labels for 32-bit signed samples");
  memset(map.get(), 0, n * sizeof(int32_t));
  // Model k is label k; model-less regions are numbered after the models, in
  // the order the file's rows meet them. Labels start at 1: 0 is a slot not
  // reached yet.
  labelWalk walk{run, map.get(), nullptr, 0, 0, models + 1, false};
  int32_t most = 0;
  if (run.threads <= 1 || run.H < 2 ||
      !numbered_on_threads(run, map.get(), models, walk.roots, &most))
    numbered_in_turn(run, walk, map.get(), &most);
  if (walk.out_of_memory)
    return run_error(run, VELK_ERROR_MEMORY, "out of memory for the label map");
  cache.map = std::move(map);
  cache.root = std::move(walk.roots);
  cache.models = models;
  cache.largest = most;
  return 1;
}

}  // namespace

int label_map(velk_run& run, int32_t* labels, size_t stride, int32_t* largest) {
  if (!numbered(run)) return 0;
  const int Wi = run.Wi, H = run.H;
  if (stride == 0) stride = size_t(Wi);
  const int64_t bands = label_bands(run);
  run_parts(run.threads, bands, [&](int64_t b) {
    for (int r = int(part_begin(H, bands, b)); r < int(part_begin(H, bands, b + 1)); r++)
      memcpy(labels + size_t(r) * stride, run.labels.map.get() + size_t(r) * size_t(Wi),
             size_t(Wi) * sizeof(int32_t));
  });
  if (largest != nullptr) *largest = run.labels.largest;
  return 1;
}

void drop_labels(velk_run& run) { run.labels = labelCache(); }

namespace {

// A text file written as the images are (rgbtiff/textfile.h): through a
// temporary file beside path renamed over it once complete, links followed,
// the replaced file's mode kept, into a pipe or a device as they are.
class TextFile {
 public:
  TextFile(velk_run& run, const char* path) : run_(run), path_(path), report_(run_report(run)) {
    report_.err = nullptr;  // the reason is printed once, as the run's
    w_ = text_open(path, &report_);
    if (w_ == nullptr) fail("cannot create the file");
  }
  ~TextFile() {
    if (w_ != nullptr) text_abandon(w_);
  }
  TextFile(const TextFile&) = delete;
  TextFile& operator=(const TextFile&) = delete;
  bool ok() const { return w_ != nullptr; }
  void print(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char line[512];
    va_list ap;
    va_start(ap, format);
    const int n = vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (n < 0 || size_t(n) >= sizeof line || !text_write(w_, line, size_t(n))) failed_ = true;
  }
  void write(const char* text, size_t length) {
    if (!text_write(w_, text, length)) failed_ = true;
  }
  void failed() { failed_ = true; }
  int commit() {
    textWriter* w = w_;
    w_ = nullptr;
    if (failed_) {
      text_abandon(w);
      return fail("cannot write the file");
    }
    return text_commit(w) ? 1 : fail("cannot write the file");
  }

 private:
  int fail(const char* what) {
    if (report_.why[0] != '\0') return run_error(run_, VELK_ERROR_WRITE, "%s", report_.why);
    return run_error(run_, VELK_ERROR_WRITE, "%s: %s", path_, what);
  }

  velk_run& run_;
  const char* path_;
  rgbtiffReport report_;
  textWriter* w_ = nullptr;
  bool failed_ = false;
};

// Calls each(label, j, k) for each run [j, k) of one label along a row of
// width labels, in order: a label's pixels along a row come in runs, so
// the table takes one update a run.
template <class Each>
void label_runs(const int32_t* row, int width, Each each) {
  for (int j = 0; j < width;) {
    const int32_t label = row[j];
    int k = j + 1;
    while (k < width && row[k] == label) k++;
    each(label, j, k);
    j = k;
  }
}

// Adds pixels to g's count and widens its box to rows [r0, r1], columns
// [c0, c1].
void widen(velk_region& g, int64_t pixels, int32_t r0, int32_t r1, int32_t c0, int32_t c1) {
  g.pixels += pixels;
  g.first_row = std::min(g.first_row, r0);
  g.last_row = std::max(g.last_row, r1);
  g.first_column = std::min(g.first_column, c0);
  g.last_column = std::max(g.last_column, c1);
}

// Adds pixels [j, k) of row r to g's count and box.
void add_run(velk_region& g, int r, int j, int k) {
  widen(g, k - j, int32_t(r), int32_t(r), int32_t(j), int32_t(k - 1));
}

// No pixel yet, and a box that any pixel replaces.
void no_pixels(velk_region& g) {
  g.pixels = 0;
  g.first_row = g.first_column = INT32_MAX;
  g.last_row = g.last_column = -1;
}

// The counts and boxes that a band of rows gathers apart for the labels it
// may share with other bands, by label (labels are above 0): a hash table
// that grows.
class sharedSpans {
 public:
  // The label's entry, made without pixels when it had none; null when
  // memory cannot be had.
  velk_region* add(int32_t label) {
    if (velk_region* g = find(label)) return g;
    if (2 * (count_ + 1) > capacity_ && !grow()) return nullptr;
    size_t at = hash(label);
    while (slots_[at].label != 0) at = (at + 1) & mask_;
    count_++;
    slots_[at].label = label;
    return &slots_[at];
  }
  template <class Each>
  void each(Each f) const {
    for (size_t k = 0; k < capacity_; k++)
      if (slots_[k].label != 0) f(slots_[k]);
  }

 private:
  velk_region* find(int32_t label) {
    if (count_ == 0) return nullptr;
    for (size_t at = hash(label);; at = (at + 1) & mask_) {
      if (slots_[at].label == label) return &slots_[at];
      if (slots_[at].label == 0) return nullptr;
    }
  }
  size_t hash(int32_t label) const {
    return size_t((uint64_t(uint32_t(label)) * 0x9e3779b97f4a7c15u) >> 20) & mask_;
  }
  bool grow() {
    const size_t capacity = capacity_ == 0 ? 64 : 2 * capacity_;
    std::unique_ptr<velk_region[]> slots(new (std::nothrow) velk_region[capacity]);
    if (!slots) return false;
    for (size_t k = 0; k < capacity; k++) {
      slots[k].label = 0;
      no_pixels(slots[k]);
    }
    std::swap(slots, slots_);
    const size_t old = capacity_;
    capacity_ = capacity;
    mask_ = capacity - 1;
    for (size_t k = 0; k < old; k++) {
      if (slots[k].label == 0) continue;
      size_t at = hash(slots[k].label);
      while (slots_[at].label != 0) at = (at + 1) & mask_;
      slots_[at] = slots[k];
    }
    return true;
  }

  std::unique_ptr<velk_region[]> slots_;
  size_t capacity_ = 0, mask_ = 0, count_ = 0;
};

// The table's counts and boxes on threads, in bands of rows, into the rows
// of by_label (without pixels), slot_of(label) its label's row. The fresh
// labels are numbered in the order of the rows, so those above every label
// of the bands before a band are met first in it: it counts them straight
// into by_label, where no other band counts them, and the others (the
// regions that go on from the bands before, and the models') apart, added
// in after the threads. Returns false when memory for them cannot be had,
// by_label's rows without pixels again.
template <class SlotOf>
bool spans_on_threads(const velk_run& run, velk_region* by_label, size_t rows,
                      const SlotOf& slot_of) {
  const int Wi = run.Wi, H = run.H;
  const int32_t* map = run.labels.map.get();
  const int64_t bands = label_bands(run);
  auto band_rows = [&](int64_t b) {
    return std::make_pair(int(part_begin(H, bands, b)), int(part_begin(H, bands, b + 1)));
  };
  int32_t below[kBandsMost];  // band b's largest label, then that of the bands before b
  run_parts(run.threads, bands, [&](int64_t b) {
    const auto rs = band_rows(b);
    below[b] = *std::max_element(map + size_t(rs.first) * size_t(Wi),
                                 map + size_t(rs.second) * size_t(Wi));
  });
  int32_t before = run.labels.models;  // the largest label of the bands before b
  for (int64_t b = 0; b < bands; b++) {
    const int32_t own = below[b];
    below[b] = before;
    before = std::max(before, own);
  }
  sharedSpans apart[kBandsMost];
  std::atomic<bool> failed{false};
  run_parts(run.threads, bands, [&](int64_t b) {
    sharedSpans& shared = apart[b];
    const auto rs = band_rows(b);
    bool ok = true;
    for (int r = rs.first; ok && r < rs.second; r++) {
      label_runs(map + size_t(r) * size_t(Wi), Wi, [&](int32_t label, int j, int k) {
        velk_region* g = label > below[b] ? &by_label[slot_of(label)] : shared.add(label);
        if (g == nullptr)
          ok = false;
        else
          add_run(*g, r, j, k);
      });
    }
    if (!ok) failed.store(true, std::memory_order_relaxed);
  });
  if (failed.load()) {
    for (size_t k = 0; k < rows; k++) no_pixels(by_label[k]);
    return false;
  }
  for (int64_t b = 0; b < bands; b++) {
    apart[b].each([&](const velk_region& e) {
      if (e.pixels == 0) return;
      widen(by_label[slot_of(e.label)], e.pixels, e.first_row, e.last_row, e.first_column,
            e.last_column);
    });
  }
  return true;
}

}  // namespace

int region_table(velk_run& run, std::vector<velk_region>& rows) {
  if (!numbered(run)) return 0;
  const labelCache& cache = run.labels;
  const int Wi = run.Wi, H = run.H;
  // One slot per label that can hold pixels, in label order: the models
  // with seeds, then the regions numbered after the models. A model number
  // may be far above the count of models that have seeds (or there may be
  // no seed at all): the labels in between take no slot (a row for each would be 64 bytes a
  // model number, and a marker of 10^8 asked for 6 GB).
  std::vector<int32_t> model_slot;
  size_t slots = 0;
  if (run.model != nullptr) {
    model_slot.assign(size_t(cache.models) + 1, -1);
    for (int32_t k = 1; k <= cache.models; k++)
      if (run.models[k] != nullptr) model_slot[size_t(k)] = int32_t(slots++);
  }
  const size_t first_fresh = slots;
  if (cache.largest > cache.models) slots += size_t(cache.largest - cache.models);
  std::vector<velk_region> by_label;
  try {
    by_label.resize(slots);
  } catch (const std::bad_alloc&) {
    return run_error(run, VELK_ERROR_MEMORY,
                     "out of memory for the region table: %zu regions (%zu MiB)", slots,
                     (slots * sizeof(velk_region) + (1 << 20) - 1) >> 20);
  }
  for (int32_t k = 1; k < int32_t(model_slot.size()); k++)
    if (model_slot[size_t(k)] >= 0) by_label[size_t(model_slot[size_t(k)])].label = k;
  for (size_t k = first_fresh; k < slots; k++)
    by_label[k].label = int32_t(int64_t(cache.models) + 1 + int64_t(k - first_fresh));
  for (velk_region& g : by_label) no_pixels(g);
  auto slot_of = [&](int32_t label) {
    if (label > cache.models) return first_fresh + size_t(label - cache.models - 1);
    VELK_ASSERT(label >= 1 && size_t(label) < model_slot.size() && model_slot[size_t(label)] >= 0,
                "a model label without seeds");
    return size_t(model_slot[size_t(label)]);
  };
  if (run.threads <= 1 || H < 2 ||
      !spans_on_threads(run, by_label.data(), by_label.size(), slot_of)) {
    for (int r = 0; r < H; r++)
      label_runs(cache.map.get() + size_t(r) * size_t(Wi), Wi,
                 [&](int32_t label, int j, int k) { add_run(by_label[slot_of(label)], r, j, k); });
  }
  // The statistics of a label: its model's when it has one, else its
  // root's, the very sums that the average-colour rendering divides. The
  // labels without pixels go, in place: the table takes no second array.
  auto statistics = [&](velk_region& g) {
    double sr, sg, sb, size;
    if (g.label <= cache.models) {
      const modelC* m = run.models[g.label];
      sr = double(m->sumR), sg = double(m->sumG), sb = double(m->sumB);
      size = double(m->size);
      g.model = g.label;
    } else {
      const regionC& rc = run.rec[cache.root[size_t(g.label - cache.models - 1)]];
      sr = double(rc.sumR), sg = double(rc.sumG), sb = double(rc.sumB);
      size = double(rc.size);
      g.model = 0;
    }
    g.mean_red = sr / size;
    g.mean_green = sg / size;
    g.mean_blue = sb / size;
  };
  const int64_t parts = std::min<int64_t>(4 * int64_t(run.threads), int64_t(slots) + 1);
  run_parts(run.threads, parts, [&](int64_t k) {
    const size_t end = size_t(part_begin(int64_t(slots), parts, k + 1));
    for (size_t e = size_t(part_begin(int64_t(slots), parts, k)); e < end; e++)
      if (by_label[e].pixels > 0) statistics(by_label[e]);
  });
  size_t kept = 0;
  for (const velk_region& g : by_label)
    if (g.pixels > 0) by_label[kept++] = g;
  by_label.resize(kept);
  rows.swap(by_label);
  return 1;
}

namespace {

// Calls meet(a[j], b[j]) for each j below n where the two differ, in
// order. Most neighbours are equal: blocks of them are passed over whole,
// in a loop the compiler can make wide.
template <class Meet>
void unequal(const int32_t* a, const int32_t* b, int n, Meet& meet) {
  constexpr int kBlock = 16;
  int j = 0;
  for (; j + kBlock <= n; j += kBlock) {
    uint32_t differ = 0;
    for (int k = 0; k < kBlock; k++) differ |= uint32_t(a[j + k] ^ b[j + k]);
    if (differ == 0) continue;
    for (int k = 0; k < kBlock; k++)
      if (a[j + k] != b[j + k]) meet(a[j + k], b[j + k]);
  }
  for (; j < n; j++)
    if (a[j] != b[j]) meet(a[j], b[j]);
}

// Calls emit(key, times) for each run of equal pixel pairs met along rows
// [r0, r1) of the map (a row with its right neighbours, then with the row
// below): pairs come in runs along a boundary, so a run is one call. key
// is a << 32 | b for labels a < b.
template <class Emit>
void pair_runs(const int32_t* map, int Wi, int H, int r0, int r1, Emit emit) {
  uint64_t last = 0;  // no pair: labels start at 1
  int64_t times = 0;
  auto meet = [&](int32_t a, int32_t b) {
    if (a > b) std::swap(a, b);
    const uint64_t key = uint64_t(uint32_t(a)) << 32 | uint32_t(b);
    if (key == last) {
      times++;
      return;
    }
    if (times > 0) emit(last, times);
    last = key;
    times = 1;
  };
  for (int r = r0; r < r1; r++) {
    const int32_t* row = map + size_t(r) * size_t(Wi);
    unequal(row, row + 1, Wi - 1, meet);
    if (r + 1 < H) unequal(row, row + Wi, Wi, meet);
  }
  if (times > 0) emit(last, times);
}

bool pair_before(const velk_adjacent& x, const velk_adjacent& y) {
  return x.a != y.a ? x.a < y.a : x.b < y.b;
}

// Sums the rows of one pair in [first, last), sorted by a then b, into
// one, in place. Returns how many are kept.
size_t summed_pairs(velk_adjacent* first, velk_adjacent* last) {
  size_t kept = 0;
  for (velk_adjacent* e = first; e < last; e++) {
    if (kept > 0 && first[kept - 1].a == e->a && first[kept - 1].b == e->b)
      first[kept - 1].pairs += e->pairs;
    else
      first[kept++] = *e;
  }
  return kept;
}

size_t sorted_pairs(velk_adjacent* first, velk_adjacent* last) {
  std::sort(first, last, pair_before);
  return summed_pairs(first, last);
}

int adjacency_memory(velk_run& run, size_t runs) {
  return run_error(run, VELK_ERROR_MEMORY,
                   "out of memory for the adjacency: %zu runs of pixel pairs (%zu MiB)", runs,
                   (runs * sizeof(velk_adjacent) + (1 << 20) - 1) >> 20);
}

// The adjacency on threads, in bands of rows: each band's runs gathered,
// sorted and summed in its own stretch of rows, the stretches closed up and
// merged in pairs, the pairs that two bands share summed at the end. The
// same array as the one-thread count, and nothing else of size.
int adjacency_on_threads(velk_run& run, std::vector<velk_adjacent>& rows) {
  const int32_t* map = run.labels.map.get();
  const int Wi = run.Wi, H = run.H;
  const int64_t bands = label_bands(run);
  auto rows_of = [&](int64_t b, int& r0, int& r1) {
    r0 = int(part_begin(H, bands, b));
    r1 = int(part_begin(H, bands, b + 1));
  };
  size_t start[kBandsMost + 1];
  run_parts(run.threads, bands, [&](int64_t b) {
    int r0, r1;
    rows_of(b, r0, r1);
    size_t runs = 0;
    pair_runs(map, Wi, H, r0, r1, [&](uint64_t, int64_t) { runs++; });
    start[b + 1] = runs;
  });
  start[0] = 0;
  for (int64_t b = 0; b < bands; b++) start[b + 1] += start[b];
  rows.clear();
  try {
    rows.resize(start[bands]);
  } catch (const std::bad_alloc&) {
    return adjacency_memory(run, start[bands]);
  }
  size_t kept[kBandsMost];
  run_parts(run.threads, bands, [&](int64_t b) {
    int r0, r1;
    rows_of(b, r0, r1);
    velk_adjacent* out = rows.data() + start[b];
    pair_runs(map, Wi, H, r0, r1, [&](uint64_t key, int64_t times) {
      *out++ = velk_adjacent{int32_t(key >> 32), int32_t(key & 0xffffffffu), times};
    });
    kept[b] = sorted_pairs(rows.data() + start[b], out);
  });
  // Band b's sorted stretch is [start[b], start[b + 1]) once closed up.
  size_t end = 0;
  for (int64_t b = 0; b < bands; b++) {
    if (kept[b] > 0)  // rows may be empty, its data null
      memmove(rows.data() + end, rows.data() + start[b], kept[b] * sizeof(velk_adjacent));
    start[b] = end;
    end += kept[b];
  }
  start[bands] = end;
  for (int64_t stretches = bands; stretches > 1;) {
    run_parts(run.threads, stretches / 2, [&](int64_t k) {
      velk_adjacent* base = rows.data();
      std::inplace_merge(base + start[2 * k], base + start[2 * k + 1], base + start[2 * k + 2],
                         pair_before);
    });
    const int64_t merged = (stretches + 1) / 2;  // an odd one out stays as it is
    for (int64_t k = 0; k < merged; k++) start[k] = start[2 * k];
    start[merged] = start[stretches];
    stretches = merged;
  }
  rows.resize(summed_pairs(rows.data(), rows.data() + end));
  return 1;
}

}  // namespace

int region_adjacency(velk_run& run, std::vector<velk_adjacent>& rows) {
  if (!numbered(run)) return 0;
  if (run.threads > 1 && run.H >= 2) return adjacency_on_threads(run, rows);
  const int32_t* map = run.labels.map.get();
  // The runs are counted first and gathered in one array of their size
  // (at most two a pixel), then sorted and summed in place: no table that
  // grows by a node a pair.
  size_t runs = 0;
  pair_runs(map, run.Wi, run.H, 0, run.H, [&](uint64_t, int64_t) { runs++; });
  rows.clear();
  try {
    rows.reserve(runs);
  } catch (const std::bad_alloc&) {
    return adjacency_memory(run, runs);
  }
  pair_runs(map, run.Wi, run.H, 0, run.H, [&](uint64_t key, int64_t times) {
    rows.push_back(velk_adjacent{int32_t(key >> 32), int32_t(key & 0xffffffffu), times});
  });
  rows.resize(sorted_pairs(rows.data(), rows.data() + rows.size()));
  return 1;
}

namespace {

// The label map's strips compressed on threads, a part of whole strips a
// thread at a time, and written in order after each round of parts: the
// parts in flight, a round of two a thread of at most about kPartBytes of
// samples each, are all the memory it takes beside the map.
int strips_on_threads(velk_run& run, rgbtiffWriter* w, int bits) {
  constexpr size_t kPartBytes = size_t(1) << 20;
  const int32_t* map = run.labels.map.get();
  const int H = run.H;
  const int64_t threads = std::min(run.threads, kMostThreads);
  const int64_t strip_rows = rgbtiffLabelStripRows(w);
  const size_t strip_bytes = size_t(strip_rows) * size_t(run.Wi) * size_t(bits / 8);
  // Parts small enough that a small image still goes to every thread.
  const int64_t strips = (H + strip_rows - 1) / strip_rows;
  const int64_t strips_a_part = std::max<int64_t>(
      1, std::min<int64_t>(int64_t(kPartBytes / strip_bytes), strips / (2 * threads)));
  const int64_t part_rows = strips_a_part * strip_rows;
  const int64_t parts = (H + part_rows - 1) / part_rows;
  const int64_t round = 2 * threads;
  rgbtiffStrips* packed[2 * kMostThreads];
  int ok = 1;
  for (int64_t first = 0; ok && first < parts; first += round) {
    const int64_t count = std::min(round, parts - first);
    run_parts(run.threads, count, [&](int64_t k) {
      const int64_t row = (first + k) * part_rows;
      packed[k] = rgbtiffPackLabelRows(w, map + size_t(row) * size_t(run.Wi), int(row),
                                       int(std::min<int64_t>(part_rows, H - row)));
    });
    for (int64_t k = 0; k < count; k++) {
      if (ok)
        ok = rgbtiffWriteStrips(w, packed[k]);
      else
        rgbtiffFreeStrips(packed[k]);
    }
  }
  return ok;
}

}  // namespace

int write_label_map(velk_run& run, const char* path) {
  if (!numbered(run)) return 0;
  const labelCache& cache = run.labels;
  const int bits = cache.largest <= 65535 ? 16 : 32;
  rgbtiffReport report = run_report(run);
  rgbtiffWriter* w = rgbtiffOpenLabels(path, bits, run.Wi, run.H, run.ori, &report);
  int ok = w != nullptr;
  if (ok && run.threads > 1) {
    ok = strips_on_threads(run, w, bits);
  } else {
    for (int r = 0; ok && r < run.H; r++)
      ok = rgbtiffWriteLabelRow(w, cache.map.get() + size_t(r) * size_t(run.Wi));
  }
  if (w != nullptr) ok = ok ? rgbtiffCommit(w) : (rgbtiffAbandon(w), 0);
  if (!ok) {
    run_failed_file(run, VELK_ERROR_WRITE, report);
    if (run.message[0] == '\0')
      run_error(run, VELK_ERROR_WRITE, "%s: cannot write the label map", path);
  }
  return ok;
}

namespace {

// The longest CSV line of a table row or an adjacency row: ten numbers of
// at most 20 characters and their separators.
constexpr size_t kLineMost = 256;

// One row of each CSV file into line (kLineMost bytes). Returns its length.
size_t csv_line(char* line, const velk_region& g) {
  const int n =
      snprintf(line, kLineMost, "%d,%lld,%.3f,%.3f,%.3f,%d,%d,%d,%d,%d\n", int(g.label),
               (long long)g.pixels, g.mean_red, g.mean_green, g.mean_blue, int(g.first_row),
               int(g.last_row), int(g.first_column), int(g.last_column), int(g.model));
  return n > 0 && size_t(n) < kLineMost ? size_t(n) : 0;
}
size_t csv_line(char* line, const velk_adjacent& e) {
  const int n = snprintf(line, kLineMost, "%d,%d,%lld\n", int(e.a), int(e.b), (long long)e.pairs);
  return n > 0 && size_t(n) < kLineMost ? size_t(n) : 0;
}

// The rows' lines through f, in order. On threads the lines of a part of
// rows are made into a buffer of the part's own, and the parts written in
// order after each round of two a thread: two buffers of 1 MiB a thread.
template <class Row>
void csv_rows(const velk_run& run, TextFile& f, const std::vector<Row>& rows) {
  constexpr size_t kPartRows = 4096;
  char line[kLineMost];
  if (run.threads <= 1 || rows.size() <= kPartRows) {
    for (const Row& r : rows) {
      const size_t n = csv_line(line, r);
      if (n == 0) f.failed();
      f.write(line, n);
    }
    return;
  }
  const int64_t threads = std::min(run.threads, kMostThreads);
  const int64_t parts = int64_t((rows.size() + kPartRows - 1) / kPartRows);
  std::unique_ptr<char[]> text[2 * kMostThreads];
  size_t length[2 * kMostThreads];
  for (int64_t k = 0; k < 2 * threads; k++) {
    text[k].reset(new (std::nothrow) char[kPartRows * kLineMost]);
    if (!text[k]) {
      f.failed();
      return;
    }
  }
  for (int64_t first = 0; first < parts; first += 2 * threads) {
    const int64_t count = std::min(2 * threads, parts - first);
    run_parts(run.threads, count, [&](int64_t k) {
      const size_t r0 = size_t(first + k) * kPartRows;
      const size_t r1 = std::min(rows.size(), r0 + kPartRows);
      size_t at = 0;
      for (size_t r = r0; r < r1; r++) {
        const size_t n = csv_line(text[k].get() + at, rows[r]);
        if (n == 0) {  // a line that does not fit fails the file
          at = SIZE_MAX;
          break;
        }
        at += n;
      }
      length[k] = at;
    });
    for (int64_t k = 0; k < count; k++) {
      if (length[k] == SIZE_MAX) {
        f.failed();
        return;
      }
      f.write(text[k].get(), length[k]);
    }
  }
}

}  // namespace

int write_region_table(velk_run& run, const char* path) {
  std::vector<velk_region> rows;
  if (!region_table(run, rows)) return 0;
  TextFile f(run, path);
  if (!f.ok()) return 0;
  f.print(
      "label,pixels,mean_red,mean_green,mean_blue,first_row,last_row,first_column,"
      "last_column,model\n");
  csv_rows(run, f, rows);
  return f.commit();
}

int write_region_adjacency(velk_run& run, const char* path) {
  std::vector<velk_adjacent> rows;
  if (!region_adjacency(run, rows)) return 0;
  TextFile f(run, path);
  if (!f.ok()) return 0;
  f.print("a,b,pairs\n");
  csv_rows(run, f, rows);
  return f.commit();
}
