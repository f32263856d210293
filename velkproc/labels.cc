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
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "rgbtiff/textfile.h"

namespace {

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

  size_t slot(uint32_t x) const {
    const uint32_t i = x / uint32_t(run.Wi);
    return size_t(run.H - 1 - int(i)) * size_t(run.Wi) + (x - i * uint32_t(run.Wi));
  }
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

// Fills the run's label cache when it is empty. Returns 0 when memory
// cannot be had (reason in the run, the cache still empty).
int numbered(velk_run& run) {
  labelCache& cache = run.labels;
  if (cache.map) return 1;
  const int Wi = run.Wi, H = run.H;
  const size_t n = size_t(Wi) * size_t(H);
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
  for (int r = 0; r < H; r++) {
    int32_t* out = map.get() + size_t(r) * size_t(Wi);
    const regionC* rec = run.rec + size_t(H - 1 - r) * size_t(Wi);
    const uint32_t base = uint32_t(size_t(H - 1 - r) * size_t(Wi));
    // A pixel with the parent of its left neighbour is in its region:
    // along a row the parents come in runs.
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
      if (label > most) most = label;
    }
  }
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
  for (int r = 0; r < H; r++)
    memcpy(labels + size_t(r) * stride, run.labels.map.get() + size_t(r) * size_t(Wi),
           size_t(Wi) * sizeof(int32_t));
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
  for (velk_region& g : by_label) {
    g.pixels = 0;
    g.first_row = g.first_column = INT32_MAX;
    g.last_row = g.last_column = -1;
  }
  auto slot_of = [&](int32_t label) {
    if (label > cache.models) return first_fresh + size_t(label - cache.models - 1);
    VELK_ASSERT(label >= 1 && size_t(label) < model_slot.size() && model_slot[size_t(label)] >= 0,
                "a model label without seeds");
    return size_t(model_slot[size_t(label)]);
  };
  // A label's pixels along a row come in runs: one update a run.
  for (int r = 0; r < H; r++) {
    const int32_t* row = cache.map.get() + size_t(r) * size_t(Wi);
    for (int j = 0; j < Wi;) {
      const int32_t label = row[j];
      int k = j + 1;
      while (k < Wi && row[k] == label) k++;
      velk_region& g = by_label[slot_of(label)];
      if (g.pixels == 0) g.first_row = r;
      g.pixels += k - j;
      g.last_row = r;
      if (j < g.first_column) g.first_column = j;
      if (k - 1 > g.last_column) g.last_column = k - 1;
      j = k;
    }
  }
  // The statistics of a label: its model's when it has one, else its
  // root's, the very sums that the average-colour rendering divides. The
  // labels without pixels go, in place: the table takes no second array.
  size_t kept = 0;
  for (velk_region& g : by_label) {
    if (g.pixels == 0) continue;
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
    by_label[kept++] = g;
  }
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

}  // namespace

namespace {

// Calls emit(key, times) for each run of equal pixel pairs met along the
// rows (a row with its right neighbours, then with the row below): pairs
// come in runs along a boundary, so a run is one call. key is a << 32 | b
// for labels a < b.
template <class Emit>
void pair_runs(const int32_t* map, int Wi, int H, Emit emit) {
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
  for (int r = 0; r < H; r++) {
    const int32_t* row = map + size_t(r) * size_t(Wi);
    unequal(row, row + 1, Wi - 1, meet);
    if (r + 1 < H) unequal(row, row + Wi, Wi, meet);
  }
  if (times > 0) emit(last, times);
}

}  // namespace

int region_adjacency(velk_run& run, std::vector<velk_adjacent>& rows) {
  if (!numbered(run)) return 0;
  const int32_t* map = run.labels.map.get();
  // The runs are counted first and gathered in one array of their size
  // (at most two a pixel), then sorted and summed in place: no table that
  // grows by a node a pair.
  size_t runs = 0;
  pair_runs(map, run.Wi, run.H, [&](uint64_t, int64_t) { runs++; });
  rows.clear();
  try {
    rows.reserve(runs);
  } catch (const std::bad_alloc&) {
    return run_error(run, VELK_ERROR_MEMORY,
                     "out of memory for the adjacency: %zu runs of pixel pairs (%zu MiB)", runs,
                     (runs * sizeof(velk_adjacent) + (1 << 20) - 1) >> 20);
  }
  pair_runs(map, run.Wi, run.H, [&](uint64_t key, int64_t times) {
    rows.push_back(velk_adjacent{int32_t(key >> 32), int32_t(key & 0xffffffffu), times});
  });
  std::sort(rows.begin(), rows.end(), [](const velk_adjacent& x, const velk_adjacent& y) {
    return x.a != y.a ? x.a < y.a : x.b < y.b;
  });
  size_t kept = 0;
  for (size_t k = 0; k < rows.size(); k++) {
    if (kept > 0 && rows[kept - 1].a == rows[k].a && rows[kept - 1].b == rows[k].b)
      rows[kept - 1].pairs += rows[k].pairs;
    else
      rows[kept++] = rows[k];
  }
  rows.resize(kept);
  return 1;
}

int write_label_map(velk_run& run, const char* path) {
  if (!numbered(run)) return 0;
  const labelCache& cache = run.labels;
  const int bits = cache.largest <= 65535 ? 16 : 32;
  rgbtiffReport report = run_report(run);
  rgbtiffWriter* w = rgbtiffOpenLabels(path, bits, run.Wi, run.H, run.ori, &report);
  int ok = w != nullptr;
  for (int r = 0; ok && r < run.H; r++)
    ok = rgbtiffWriteLabelRow(w, cache.map.get() + size_t(r) * size_t(run.Wi));
  if (w != nullptr) ok = ok ? rgbtiffCommit(w) : (rgbtiffAbandon(w), 0);
  if (!ok) {
    run_failed_file(run, VELK_ERROR_WRITE, report);
    if (run.message[0] == '\0')
      run_error(run, VELK_ERROR_WRITE, "%s: cannot write the label map", path);
  }
  return ok;
}

int write_region_table(velk_run& run, const char* path) {
  std::vector<velk_region> rows;
  if (!region_table(run, rows)) return 0;
  TextFile f(run, path);
  if (!f.ok()) return 0;
  f.print(
      "label,pixels,mean_red,mean_green,mean_blue,first_row,last_row,first_column,"
      "last_column,model\n");
  for (const velk_region& g : rows)
    f.print("%d,%lld,%.3f,%.3f,%.3f,%d,%d,%d,%d,%d\n", int(g.label), (long long)g.pixels,
            g.mean_red, g.mean_green, g.mean_blue, int(g.first_row), int(g.last_row),
            int(g.first_column), int(g.last_column), int(g.model));
  return f.commit();
}

int write_region_adjacency(velk_run& run, const char* path) {
  std::vector<velk_adjacent> rows;
  if (!region_adjacency(run, rows)) return 0;
  TextFile f(run, path);
  if (!f.ok()) return 0;
  f.print("a,b,pairs\n");
  for (const velk_adjacent& e : rows)
    f.print("%d,%d,%lld\n", int(e.a), int(e.b), (long long)e.pairs);
  return f.commit();
}
